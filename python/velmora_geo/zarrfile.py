"""Zarr directory stores (paths ending in ``.zarr``) in and out, chunk by chunk.

A raster store written here holds one array at its root: (rows, cols) for
one band, (bands, rows, cols) for several, float64 results with NaN at
missing cells and uint8 codes and masks with 0, in chunks of at most 1024 x
1024 cells (or the command line's ``--chunks``). Its georeferencing lives in
the array's attributes, as GeoTIFF keeps it in tags: ``crs`` (WKT),
``transform`` (the affine a, b, c, d, e, f of rasterio) and ``nodata``.

Read are that layout and the one xarray writes (a group with the grid beside
its x / y coordinates): the grid is the group's only array of two or more
dimensions, its georeferencing the attributes above or those of its CF grid
mapping (``crs_wkt`` or ``spatial_ref``, and GDAL's ``GeoTransform``), its
nodata value ``nodata`` or ``_FillValue``. Windows are read by the chunks
they touch, so a raster larger than memory can be read piece by piece.

Stores are written under a temporary name beside the destination and moved
into place when complete, as the GeoTIFF writer does: a failed run leaves the
previous store (or nothing) behind.
"""
from __future__ import annotations

import contextlib
import math
import os
import shutil
import threading
from pathlib import Path
from typing import Any, Iterator, Sequence

import numpy as np

DEFAULT_CHUNK = 1024


def is_zarr(path: Any) -> bool:
    """Whether a path names a Zarr directory store (by its ``.zarr`` suffix)."""
    return isinstance(path, (str, os.PathLike)) and os.fspath(path).rstrip("/" + os.sep).lower().endswith(".zarr")


def _errors() -> Any:
    from . import geotiff
    return geotiff


def _open_grid(path: str) -> tuple[Any, dict[str, Any]]:
    """The store's raster array and the attributes that georeference it."""
    import zarr

    errors = _errors()
    p = Path(path)
    if not p.exists():
        raise errors.RasterFileError(f"{path}: no such file")
    if not p.is_dir():
        raise errors.RasterFileError(f"{path}: not a Zarr directory store")
    try:
        node = zarr.open(store=str(p), mode="r")
    except Exception as e:  # zarr raises many kinds for what is not a store
        if not os.access(p, os.R_OK | os.X_OK):
            raise errors.RasterFileError(f"{path}: cannot be read (permission denied)") from e
        raise errors.RasterFileError(f"{path}: not a Zarr store ({e})") from e
    if isinstance(node, zarr.Group):
        grids = [a for _, a in node.arrays() if a.ndim in (2, 3)]
        if len(grids) != 1:
            raise errors.RasterFileError(f"{path}: expected one array of 2 or 3 dimensions in the store, found "
                                         f"{len(grids)}")
        array = grids[0]
        attrs = dict(array.attrs)
        mapping = attrs.get("grid_mapping")
        if isinstance(mapping, str) and mapping in node:
            for key, value in node[mapping].attrs.items():
                attrs.setdefault(key, value)
    else:
        array, attrs = node, dict(node.attrs)
    if array.ndim not in (2, 3):
        raise errors.RasterFileError(f"{path}: expected a grid of 2 or 3 dimensions, got {array.ndim}")
    return array, attrs


def _transform(attrs: dict[str, Any]) -> Any:
    from affine import Affine

    t = attrs.get("transform")
    if isinstance(t, (list, tuple)) and len(t) >= 6:
        return Affine(*(float(v) for v in t[:6]))
    g = attrs.get("GeoTransform")
    if isinstance(g, str):
        g = g.split()
    if isinstance(g, (list, tuple)) and len(g) == 6:
        return Affine.from_gdal(*(float(v) for v in g))
    return Affine.identity()


def _crs(attrs: dict[str, Any]) -> Any:
    text = attrs.get("crs", attrs.get("crs_wkt", attrs.get("spatial_ref")))
    if not isinstance(text, str) or not text:
        return None
    from rasterio.crs import CRS
    try:
        return CRS.from_user_input(text)
    except Exception as e:
        raise _errors().RasterFileError(f"unreadable CRS in the store's attributes ({e})") from e


def _number(value: Any) -> float:
    """A number of the attributes: as JSON holds it, as text ("NaN"), or as
    xarray encodes a fill value (base64 of its little-endian bytes)."""
    if isinstance(value, str):
        try:
            return float(value)
        except ValueError:
            import base64
            import binascii
            try:
                raw = base64.b64decode(value, validate=True)
            except binascii.Error:
                raise ValueError(value) from None
            if len(raw) not in (4, 8):
                raise ValueError(value)
            return float(np.frombuffer(raw, "<f4" if len(raw) == 4 else "<f8")[0])
    return float(value)


def _nodata(attrs: dict[str, Any]) -> float | None:
    for key in ("nodata", "_FillValue"):
        value = attrs.get(key)
        if value is not None:
            try:
                return _number(value)
            except (TypeError, ValueError):
                raise _errors().RasterFileError(f"the store's {key} attribute {value!r} is not a number") from None
    return None


class ZarrWindows:
    """One band of a Zarr store as an array-like whose slices read windows
    (the same interface as ``geotiff.BandWindows``)."""

    def __init__(self, path: str | os.PathLike[str], band: int = 1) -> None:
        self.path, self.band = str(path), band
        self._array, attrs = _open_grid(self.path)
        count = 1 if self._array.ndim == 2 else self._array.shape[0]
        if not 1 <= band <= count:
            raise _errors().MissingBandError(f"{path}: has no band {band} (bands 1 to {count})")
        self.shape = tuple(int(n) for n in self._array.shape[-2:])
        self.dtype = np.dtype(self._array.dtype)
        self.nodata = _nodata(attrs)
        self.block = tuple(int(n) for n in self._array.chunks[-2:])
        self.ndim = 2
        self.profile: dict[str, Any] = {
            "driver": "Zarr", "height": self.shape[0], "width": self.shape[1], "count": count,
            "dtype": str(self.dtype), "crs": _crs(attrs), "transform": _transform(attrs), "nodata": self.nodata}

    def __getitem__(self, key: tuple[slice, slice]) -> np.ndarray:
        rows, cols = key
        if self._array.ndim == 3:
            return np.asarray(self._array[self.band - 1, rows, cols])
        return np.asarray(self._array[rows, cols])



def read(path: str | os.PathLike[str], band: int, kind: str, nodata: Any) -> Any:
    """One band of a store, whole, as ``geotiff.read_geotiff`` gives a file."""
    from . import convert

    src = ZarrWindows(path, band)
    nd = nodata if nodata is not None else src.nodata
    data = convert.convert(kind, src[:, :], f"{path} band {band}", nd)
    return _errors().Grid(data, src.profile, str(path), None if nd is None else float(nd))


def _attributes(like: dict[str, Any], kind: str) -> dict[str, Any]:
    crs = like.get("crs")
    if crs is not None and not isinstance(crs, str):
        crs = crs.to_wkt() if hasattr(crs, "to_wkt") else str(crs)
    transform = like.get("transform")
    return {"crs": crs, "transform": None if transform is None else [float(v) for v in tuple(transform)[:6]],
            # JSON has no NaN: a float result's nodata is written as text.
            "nodata": 0 if kind == "u8" else "NaN"}


def _compressors(compress: str) -> Any:
    from zarr.codecs import GzipCodec, ZstdCodec

    if compress == "none":
        return None
    # Zarr has no LZW; level 1 for the others, as for GeoTIFF outputs.
    return GzipCodec(level=1) if compress == "deflate" else ZstdCodec(level=1)


@contextlib.contextmanager
def replacing(dest: str | os.PathLike[str]) -> Iterator[Path]:
    """A temporary store path beside `dest` that takes the place of `dest`
    (replacing an earlier store) if the block ends normally, and is removed
    otherwise."""
    dest = Path(dest)
    if dest.exists() and not dest.is_dir():
        raise _errors().RasterWriteError(f"{dest}: exists and is not a Zarr directory store")
    tmp = dest.with_name(f".{dest.name}.{os.getpid()}.{threading.get_ident()}.part")
    try:
        yield tmp
        if dest.exists():
            old = dest.with_name(f".{dest.name}.{os.getpid()}.{threading.get_ident()}.old")
            os.replace(dest, old)
            os.replace(tmp, dest)
            shutil.rmtree(old, ignore_errors=True)
        else:
            os.replace(tmp, dest)
    except BaseException:
        shutil.rmtree(tmp, ignore_errors=True)
        raise


class ZarrWriter:
    """An open output store written by windows, as a rasterio dataset is:
    ``write(array, band, window=Window(...))``."""

    def __init__(self, array: Any) -> None:
        self.array = array

    def write(self, data: np.ndarray, band: int = 1, window: Any = None) -> None:
        if window is None:
            rows, cols = slice(None), slice(None)
        else:
            r0, c0 = int(window.row_off), int(window.col_off)
            rows, cols = slice(r0, r0 + int(window.height)), slice(c0, c0 + int(window.width))
        if self.array.ndim == 3:
            self.array[band - 1, rows, cols] = data
        else:
            self.array[rows, cols] = data


def create(path: str | os.PathLike[str], like: dict[str, Any], kind: str, count: int = 1,
           compress: str = "deflate", chunks: Sequence[int] | int | None = None) -> ZarrWriter:
    """A new store at `path` on the grid of `like` (a profile: width, height,
    crs, transform) for `count` bands of `kind` ("u8" or "f64")."""
    import zarr

    height, width = int(like["height"]), int(like["width"])
    if chunks is None:
        chunks = DEFAULT_CHUNK
    ch, cw = (chunks, chunks) if isinstance(chunks, int) else (int(chunks[0]), int(chunks[1]))
    grid_chunks: tuple[int, ...] = (max(1, min(ch, height)), max(1, min(cw, width)))
    shape: tuple[int, ...] = (height, width)
    dims: tuple[str, ...] = ("y", "x")
    if count > 1:
        shape, grid_chunks, dims = (count, *shape), (1, *grid_chunks), ("band", *dims)
    try:
        array = zarr.create_array(store=str(path), shape=shape, chunks=grid_chunks,
                                  dtype=np.uint8 if kind == "u8" else np.float64,
                                  fill_value=0 if kind == "u8" else math.nan, compressors=_compressors(compress),
                                  attributes=_attributes(like, kind), dimension_names=dims, overwrite=True)
    except OSError as e:
        raise _errors().RasterWriteError(f"cannot create {path}: {e}") from e
    return ZarrWriter(array)


def write(path: str | os.PathLike[str], outputs: Sequence[Any], like: dict[str, Any], kind: str,
          compress: str = "deflate") -> None:
    """Write `outputs` (NumPy or dask arrays) as the bands of one store on
    the grid of `like`. Dask arrays are written chunk by chunk, by whatever
    scheduler is in use (each worker writes its own chunks)."""
    dtype = np.uint8 if kind == "u8" else np.float64
    lazy = [hasattr(a, "dask") for a in outputs]
    chunk: Any = None
    if any(lazy):
        first = next(a for a, is_lazy in zip(outputs, lazy) if is_lazy)
        chunk = (max(first.chunks[0]), max(first.chunks[1]))
    with replacing(path) as tmp:
        out = create(tmp, like, kind, len(outputs), compress, chunk)
        for band, (a, is_lazy) in enumerate(zip(outputs, lazy), start=1):
            if is_lazy:
                import dask.array as da

                a = a.astype(dtype).rechunk(out.array.chunks[-2:])
                target: Any = out.array if out.array.ndim == 2 else _BandView(out.array, band)
                da.store(a, target, lock=False)
            else:
                out.write(np.asarray(a).astype(dtype, copy=False), band)


class _BandView:
    """One band of a 3-D store as a 2-D target for ``dask.array.store``."""

    def __init__(self, array: Any, band: int) -> None:
        self.array, self.band = array, band
        self.shape, self.dtype, self.ndim = array.shape[1:], array.dtype, 2

    def __setitem__(self, key: Any, value: np.ndarray) -> None:
        self.array[(self.band - 1, *key)] = value
