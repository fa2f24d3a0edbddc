"""Conversion of what users hand over into what the module accepts.

The ``velmora`` module takes C-ordered float64 grids with NaN for missing
cells, and uint8 grids for D8 codes and masks, nothing else. Real rasters are
int16 or float32 with a nodata value such as -9999, masked arrays, and bool
masks; each is converted here once, before the call:

- rasters: any real or bool dtype becomes float64; masked cells and cells
  equal to ``nodata`` become NaN;
- codes and masks: bool and integer grids (or floats holding whole numbers)
  in 0..255 become uint8; masked cells, NaN and ``nodata`` cells become 0
  (no outflow, not set); anything outside 0..255 is refused;
- point coordinates and values of any real dtype become float64.
"""
from __future__ import annotations

from typing import Any

import numpy as np


def _check_grid(a: np.ndarray, name: str) -> None:
    if a.ndim != 2:
        raise ValueError(f"{name}: expected a 2-D grid, got {a.ndim} dimension(s) of shape {a.shape}")
    if a.dtype.kind not in "biuf":
        raise TypeError(f"{name}: expected a real or bool array, got dtype {a.dtype}")


def _missing(a: np.ndarray, nodata: Any) -> np.ndarray | None:
    """Cells equal to `nodata`, compared in the array's own dtype so that an
    int16 -9999 or a float32 -3.4e38 matches exactly; None if nothing to test."""
    if nodata is None:
        return None
    nodata = float(nodata)
    if np.isnan(nodata):
        return None  # NaN cells are missing anyway
    if a.dtype.kind in "iu":
        info = np.iinfo(a.dtype)
        if not (info.min <= nodata <= info.max) or nodata != int(nodata):
            return None  # no cell of this dtype can hold it
        return a == a.dtype.type(int(nodata))
    if a.dtype.kind == "f":
        return a == a.dtype.type(nodata)
    return None


def as_raster(value: Any, name: str = "raster", nodata: Any = None, owned: bool = False) -> np.ndarray:
    """A C-ordered float64 copy (or the array itself when it already is one
    and nothing is missing) with NaN at masked and nodata cells. With
    `owned`, a float64 array of the caller's own may get its NaN in place."""
    mask = np.ma.getmaskarray(value) if np.ma.isMaskedArray(value) else None
    a = np.asarray(np.ma.getdata(value) if mask is not None else value)
    _check_grid(a, name)
    missing = _missing(a, nodata)
    if mask is not None and mask.any():
        missing = mask if missing is None else (missing | mask)
    out = np.ascontiguousarray(a, dtype=np.float64)
    if missing is not None and missing.any():
        if not owned and (out is a or np.shares_memory(out, a)):
            out = out.copy()
        out[missing] = np.nan
    return out


def as_codes(value: Any, name: str = "codes", nodata: Any = None) -> np.ndarray:
    """A C-ordered uint8 grid: bool and whole numbers in 0..255 as they are,
    0 at masked, NaN and nodata cells."""
    mask = np.ma.getmaskarray(value) if np.ma.isMaskedArray(value) else None
    a = np.asarray(np.ma.getdata(value) if mask is not None else value)
    _check_grid(a, name)
    missing = _missing(a, nodata)
    if mask is not None and mask.any():
        missing = mask if missing is None else (missing | mask)
    if a.dtype == np.uint8 and missing is None:
        return np.ascontiguousarray(a)
    if a.dtype.kind == "f":
        nan = np.isnan(a)
        missing = nan if missing is None else (missing | nan)
    valid = a if missing is None else a[~missing]
    if valid.size:
        if a.dtype.kind == "f" and not np.array_equal(valid, np.floor(valid)):
            raise ValueError(f"{name}: codes must be whole numbers 0..255, got fractional values")
        lo, hi = valid.min(), valid.max()
        if lo < 0 or hi > 255:
            raise ValueError(f"{name}: codes must lie in 0..255, got values from {lo} to {hi}")
    out = np.zeros(a.shape, dtype=np.uint8)
    if missing is None:
        out[...] = a
    else:
        np.copyto(out, a, casting="unsafe", where=~missing)
    return out


def convert(kind: str, value: Any, name: str, nodata: Any = None) -> Any:
    """The module's form of one argument of the given table kind."""
    if kind == "raster":
        return as_raster(value, name, nodata)
    if kind in ("codes", "mask"):
        return as_codes(value, name, nodata)
    if kind == "stack":
        return [as_raster(v, f"{name}[{i}]", nodata) for i, v in enumerate(value)]
    if kind in ("points", "values", "pixels"):
        # Coordinates and point values of any real dtype, as the module's
        # float64 (the module checks their shapes itself).
        a = np.asarray(value)
        return a.astype(np.float64) if a.dtype.kind in "biuf" and a.dtype != np.float64 else a
    return value
