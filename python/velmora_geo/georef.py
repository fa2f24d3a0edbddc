"""Cell size and units from a raster's georeferencing.

velmora's functions take one cell size, in the units of the elevations. A
north-up grid of square cells in a projected CRS gives it directly; rotated
grids, non-square cells and geographic CRSs (cells measured in degrees are
neither metres nor square) cannot be described by one number and are
refused with a message saying how to go on.
"""
from __future__ import annotations

import math
from typing import Any, Sequence

GEOGRAPHIC_HINT = ("cells in degrees are neither metres nor square, so slopes, distances and areas would be wrong. "
                   "Reproject the raster to a projected CRS first, or pass utm=True (command line: --utm) to work in "
                   "its local UTM zone on square metric cells and get the results back on the input's grid.")


class GeoreferenceError(ValueError):
    """The raster's grid cannot be handed to velmora as it is."""


def cell_size(transform: Sequence[float], source: str, rel_tol: float = 1e-6) -> float:
    """The cell width of an affine transform (a, b, c, d, e, f), refusing
    rotation and non-square cells."""
    a, b, _c, d, e, _f = (float(t) for t in tuple(transform)[:6])
    if b != 0.0 or d != 0.0:
        raise GeoreferenceError(f"{source}: the grid is rotated (transform terms b={b}, d={d}); velmora needs a "
                                "north-up grid: warp it to one first (for example with gdalwarp)")
    w, h = abs(a), abs(e)
    if not (math.isfinite(w) and math.isfinite(h)) or w == 0.0 or h == 0.0:
        raise GeoreferenceError(f"{source}: the transform gives cells of {w} x {h}, which is no grid")
    if not math.isclose(w, h, rel_tol=rel_tol):
        raise GeoreferenceError(f"{source}: cells are not square ({w} x {h}); velmora's functions take one cell "
                                "size: resample to square cells first (for example gdalwarp -tr)")
    return w


def is_geographic(crs: Any) -> bool:
    return bool(crs is not None and getattr(crs, "is_geographic", False))


def refuse_geographic(crs: Any, source: str, function: str) -> None:
    if is_geographic(crs):
        raise GeoreferenceError(f"{source}: the CRS ({crs}) is geographic and {function} depends on the cell size: "
                                + GEOGRAPHIC_HINT)


def utm_epsg(lon: float, lat: float) -> int:
    """EPSG code of the WGS 84 UTM zone holding (lon, lat)."""
    lon = ((lon + 180.0) % 360.0) - 180.0
    zone = min(int((lon + 180.0) // 6.0) + 1, 60)
    return (32600 if lat >= 0 else 32700) + zone
