"""The bundled real DEM (see data/README.md): loading, square cells, GeoTIFF."""
from __future__ import annotations

import math
from pathlib import Path

import numpy as np

DATA = Path(__file__).resolve().parent / "data" / "jacksboro_fault_dem.npz"


def jacksboro() -> dict:
    """Elevations (float64 metres, row 0 north) and the geographic grid."""
    with np.load(DATA) as f:
        elevation = f["elevation"].astype(np.float64)
        dx, dy = float(f["dx"]), float(f["dy"])
        west = float(f["xmin"])
        north = max(float(f["ymin"]), float(f["ymax"]))
    rows, cols = elevation.shape
    lat = north - dy * rows / 2.0
    # Length of a degree on the WGS 84 ellipsoid at this latitude.
    phi = math.radians(lat)
    m_lat = 111132.92 - 559.82 * math.cos(2 * phi) + 1.175 * math.cos(4 * phi)
    m_lon = 111412.84 * math.cos(phi) - 93.5 * math.cos(3 * phi)
    return {"elevation": elevation, "west": west, "north": north, "dx": dx, "dy": dy,
            "cell_x_m": dx * m_lon, "cell_y_m": dy * m_lat}


def jacksboro_square() -> tuple[np.ndarray, float]:
    """The DEM resampled along its columns to square cells of its east-west
    width (about 74.5 m), for use with plain NumPy arrays."""
    d = jacksboro()
    z, cx, cy = d["elevation"], d["cell_x_m"], d["cell_y_m"]
    rows = z.shape[0]
    new_rows = int(round((rows - 1) * cy / cx)) + 1
    src = np.arange(rows) * cy
    dst = np.arange(new_rows) * cx
    out = np.empty((new_rows, z.shape[1]))
    for c in range(z.shape[1]):
        out[:, c] = np.interp(dst, src, z[:, c])
    return out, cx


def write_jacksboro_geotiff(path: str | Path) -> Path:
    """The DEM as an int16 GeoTIFF on its geographic grid (EPSG:4326), as a
    USGS download would come (needs rasterio)."""
    import rasterio
    from rasterio.transform import from_origin

    d = jacksboro()
    z = d["elevation"].astype(np.int16)
    with rasterio.open(path, "w", driver="GTiff", width=z.shape[1], height=z.shape[0], count=1, dtype="int16",
                       crs="EPSG:4326", transform=from_origin(d["west"], d["north"], d["dx"], d["dy"]),
                       nodata=-9999) as f:
        f.write(z, 1)
    return Path(path)
