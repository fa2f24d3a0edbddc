"""GeoTIFF (and any raster GDAL reads) in and out, through rasterio.

Reading gives one band as the module wants it: C-ordered float64 with NaN at
nodata cells (uint8 for codes and masks), and the cell size from the
transform (rotated grids and non-square cells refused, see ``georef``).
Writing takes the input's grid, CRS and transform: float64 results with NaN
nodata, uint8 codes and masks with 0, one band per output of a tuple result,
tiled and deflate-compressed. Files are written under a temporary name in
the destination's directory and renamed on success, so no half-written
output is ever left behind.
"""
from __future__ import annotations

import contextlib
import os
import threading
from pathlib import Path
from typing import Any, Iterator, NamedTuple, Sequence

import numpy as np
import rasterio
from rasterio.errors import RasterioIOError
from rasterio.windows import Window

from . import convert, georef

BLOCK = 256
EXACT_IN_FLOAT64 = ("uint8", "int8", "uint16", "int16", "uint32", "int32", "float32", "float64")


class RasterFileError(OSError):
    """An input that is missing, unreadable or not a raster, or a band it lacks."""


class MissingBandError(RasterFileError):
    """A band number the file does not have."""


class RasterWriteError(OSError):
    """An output that cannot be created or written."""


def create(path: str | os.PathLike[str], profile: dict[str, Any]) -> Any:
    try:
        return rasterio.open(path, "w", **profile)
    except RasterioIOError as e:
        raise RasterWriteError(f"cannot create {path}: {e}") from e


class Grid(NamedTuple):
    data: np.ndarray
    profile: dict[str, Any]
    path: str
    nodata: float | None

    @property
    def crs(self) -> Any:
        return self.profile.get("crs")

    @property
    def transform(self) -> Any:
        return self.profile["transform"]

    def cell_size(self) -> float:
        return georef.cell_size(tuple(self.transform), self.path)


@contextlib.contextmanager
def open_input(path: str | os.PathLike[str]) -> Iterator[Any]:
    p = Path(path)
    if not p.exists():
        raise RasterFileError(f"{path}: no such file")
    if p.is_dir():
        raise RasterFileError(f"{path}: is a directory, not a raster file")
    try:
        ds = rasterio.open(p)
    except RasterioIOError as e:
        if not os.access(p, os.R_OK):
            raise RasterFileError(f"{path}: cannot be read (permission denied)") from e
        raise RasterFileError(f"{path}: not a raster file GDAL can read ({e})") from e
    with ds:
        yield ds


def check_band(ds: Any, band: int, path: str) -> None:
    if not 1 <= band <= ds.count:
        raise MissingBandError(f"{path}: has no band {band} (bands 1 to {ds.count})")


def open_windows(path: str | os.PathLike[str], band: int = 1) -> Any:
    """One band of a raster file or Zarr store, read by windows."""
    from . import zarrfile
    return zarrfile.ZarrWindows(path, band) if zarrfile.is_zarr(path) else BandWindows(str(path), band)


def read_geotiff(path: str | os.PathLike[str], band: int = 1, *, kind: str = "raster",
                 nodata: Any = None, chunks: Any = None) -> Grid:
    """One band of a raster file (or a Zarr store: a path ending in
    ``.zarr``), converted for the module (see ``convert``). `nodata`
    overrides the file's own nodata value. With `chunks` (cells, or dask's
    chunk forms) the grid's data is a dask array read window by window when
    computed, for rasters larger than memory."""
    from . import zarrfile
    if chunks is not None:
        return _read_lazy(path, band, kind, nodata, chunks)
    if zarrfile.is_zarr(path):
        return zarrfile.read(path, band, kind, nodata)
    with open_input(path) as ds:
        check_band(ds, band, str(path))
        nd = nodata if nodata is not None else ds.nodatavals[band - 1]
        profile = dict(ds.profile)
        if kind == "raster" and ds.dtypes[band - 1] in EXACT_IN_FLOAT64:
            # GDAL widens while it reads: no second copy of the band. Every
            # value (and the nodata value) of these types is exact in float64,
            # so comparing with nodata afterwards finds the same cells.
            match = nd
            if nd is not None and ds.dtypes[band - 1] == "float32":
                # A nodata value written as text (-3.40282e+38) names the
                # float32 cell it rounds to.
                match = float(np.float32(nd))
            data = convert.as_raster(ds.read(band, out_dtype="float64"), f"{path} band {band}", match, owned=True)
            return Grid(data, profile, str(path), None if nd is None else float(nd))
        raw = ds.read(band)
    data = convert.convert(kind, raw, f"{path} band {band}", nd)
    return Grid(data, profile, str(path), None if nd is None else float(nd))


def _read_lazy(path: str | os.PathLike[str], band: int, kind: str, nodata: Any, chunks: Any) -> Grid:
    import functools

    import dask.array as da

    src = open_windows(path, band)
    nd = nodata if nodata is not None else src.nodata
    raw = da.from_array(src, chunks=chunks, lock=False, asarray=True, meta=np.empty((0, 0), src.dtype))
    dtype = np.float64 if kind == "raster" else np.uint8
    data = raw.map_blocks(functools.partial(convert.convert, kind, name=f"{path} band {band}", nodata=nd),
                          dtype=dtype, meta=np.empty((0, 0), dtype))
    return Grid(data, src.profile, str(path), None if nd is None else float(nd))


COMPRESSION = ("deflate", "lzw", "zstd", "none")


def output_profile(like: dict[str, Any], kind: str, count: int, compress: str = "deflate") -> dict[str, Any]:
    """The profile of an output on the grid of `like`: tiled, compressed on
    every core (deflate at its fastest level by default: on float64 results
    the higher levels save about 2 % of the size at several times the cost)."""
    width, height = like["width"], like["height"]
    profile: dict[str, Any] = {
        "driver": "GTiff", "width": width, "height": height, "count": count,
        "crs": like.get("crs"), "transform": like["transform"],
        "dtype": "uint8" if kind == "u8" else "float64",
        "nodata": 0 if kind == "u8" else float("nan"),
        "interleave": "band", "BIGTIFF": "IF_SAFER",
    }
    if compress not in COMPRESSION:
        raise ValueError(f"unknown compression {compress!r} (one of {', '.join(COMPRESSION)})")
    if compress != "none":
        profile.update(compress=compress, predictor=2 if kind == "u8" else 3, num_threads="ALL_CPUS")
        if compress == "deflate":
            profile["zlevel"] = 1
        elif compress == "zstd":
            # Level 1 compresses float64 results as well as deflate does, in
            # less than half its time (only GDAL-based readers know it).
            profile["zstd_level"] = 1
    if width >= BLOCK and height >= BLOCK:
        profile.update(tiled=True, blockxsize=BLOCK, blockysize=BLOCK)
    return profile


def temporary_name(dest: Path) -> Path:
    return dest.with_name(f".{dest.name}.{os.getpid()}.{threading.get_ident()}.part")


@contextlib.contextmanager
def replacing(dest: str | os.PathLike[str]) -> Iterator[Path]:
    """A temporary path beside `dest` that becomes `dest` if the block ends
    normally and is removed otherwise."""
    dest = Path(dest)
    if dest.is_dir():
        raise IsADirectoryError(f"{dest}: is a directory")
    tmp = temporary_name(dest)
    try:
        yield tmp
        os.replace(tmp, dest)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            tmp.unlink()
        raise


def write_geotiff(path: str | os.PathLike[str], outputs: Sequence[np.ndarray], like: Grid | dict[str, Any],
                  kind: str | None = None, compress: str = "deflate") -> None:
    """Write `outputs` as the bands of one file on the grid of `like` (a Grid
    or a rasterio profile); `kind` "u8" or "f64" defaults from the dtype. A
    path ending in ``.zarr`` is written as a Zarr store, and dask arrays
    there chunk by chunk."""
    from . import zarrfile
    profile = like.profile if isinstance(like, Grid) else like
    lazy = zarrfile.is_zarr(path)
    arrays = [a if lazy and hasattr(a, "dask") else np.asarray(a) for a in outputs]
    kind = kind or ("u8" if arrays[0].dtype == np.uint8 else "f64")
    for a in arrays:
        if a.shape != (profile["height"], profile["width"]):
            raise ValueError(f"{path}: output of shape {a.shape} does not fit the grid "
                             f"({profile['height']}, {profile['width']})")
    if lazy:
        zarrfile.write(path, arrays, profile, kind, compress)
        return
    with replacing(path) as tmp:
        with create(tmp, output_profile(profile, kind, len(arrays), compress)) as dst:
            for i, a in enumerate(arrays, start=1):
                dst.write(a.astype(np.uint8 if kind == "u8" else np.float64, copy=False), i)


@contextlib.contextmanager
def writing(path: str | os.PathLike[str], like: dict[str, Any], kind: str, count: int = 1,
            compress: str = "deflate", chunks: int | None = None) -> Iterator[Any]:
    """An output file (or Zarr store) on the grid of `like`, written by
    windows (``dst.write(array, band, window=Window(...))``) and put in place
    when the block ends normally. A store's chunks are `chunks` cells."""
    from . import zarrfile
    if zarrfile.is_zarr(path):
        with zarrfile.replacing(path) as tmp:
            yield zarrfile.create(tmp, like, kind, count, compress, chunks)
        return
    with replacing(path) as tmp:
        with create(tmp, output_profile(like, kind, count, compress)) as dst:
            yield dst


# --- reprojection to the local UTM zone ----------------------------------------

RESAMPLING = ("nearest", "bilinear", "cubic", "cubic_spline", "lanczos", "average")


class UtmGrid(NamedTuple):
    profile: dict[str, Any]   # the UTM grid: crs, transform, width, height
    source: dict[str, Any]    # the input's grid


def utm_grid(profile: dict[str, Any]) -> UtmGrid:
    """A north-up grid of square metric cells in the UTM zone of the raster's
    centre, covering the raster."""
    from rasterio.crs import CRS
    from rasterio.transform import array_bounds
    from rasterio.warp import calculate_default_transform, transform_bounds

    src_crs = profile["crs"]
    w, h = profile["width"], profile["height"]
    bounds = array_bounds(h, w, profile["transform"])
    west, south, east, north = transform_bounds(src_crs, "EPSG:4326", *bounds)
    dst_crs = CRS.from_epsg(georef.utm_epsg((west + east) / 2.0, (south + north) / 2.0))
    transform, _, _ = calculate_default_transform(src_crs, dst_crs, w, h, *bounds)
    res = min(abs(transform.a), abs(transform.e))
    transform, width, height = calculate_default_transform(src_crs, dst_crs, w, h, *bounds, resolution=(res, res))
    dst = dict(profile, crs=dst_crs, transform=transform, width=width, height=height)
    return UtmGrid(dst, profile)


def reproject(data: np.ndarray, src: dict[str, Any], dst: dict[str, Any], resampling: str) -> np.ndarray:
    from rasterio.warp import Resampling
    from rasterio.warp import reproject as warp

    codes = data.dtype == np.uint8
    out = np.full((dst["height"], dst["width"]), 0 if codes else np.nan, dtype=data.dtype)
    warp(source=data, destination=out, src_transform=src["transform"], src_crs=src["crs"],
         dst_transform=dst["transform"], dst_crs=dst["crs"],
         src_nodata=0 if codes else np.nan, dst_nodata=0 if codes else np.nan,
         resampling=Resampling.nearest if codes else Resampling[resampling])
    return out


# --- windowed access for rasters larger than memory ------------------------------

class BandWindows:
    """One band of an open dataset as an array-like whose slices read windows,
    for ``dask.array.from_array``."""

    def __init__(self, path: str, band: int) -> None:
        self.path, self.band = path, band
        with open_input(path) as ds:
            check_band(ds, band, path)
            self.shape = (ds.height, ds.width)
            self.dtype = np.dtype(ds.dtypes[band - 1])
            self.nodata = ds.nodatavals[band - 1]
            self.profile = dict(ds.profile)
            self.block = ds.block_shapes[band - 1]
        self.ndim = 2
        self._local = threading.local()

    def __getstate__(self) -> dict[str, Any]:
        # Shipped to other processes (dask.distributed) without its open datasets.
        return {k: v for k, v in self.__dict__.items() if k != "_local"}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state, _local=threading.local())

    def _dataset(self) -> Any:
        ds = getattr(self._local, "ds", None)
        if ds is None:
            ds = self._local.ds = rasterio.open(self.path)
        return ds

    def __getitem__(self, key: tuple[slice, slice]) -> np.ndarray:
        rows, cols = key
        r0, r1, _ = rows.indices(self.shape[0])
        c0, c1, _ = cols.indices(self.shape[1])
        return self._dataset().read(self.band, window=Window(c0, r0, c1 - c0, r1 - r0))
