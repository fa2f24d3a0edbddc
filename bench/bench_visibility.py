"""Viewsheds against xarray-spatial's viewshed on the same DEM and observer,
and geomorphons against the cost of copying its input.

Run as a script to print how far the masks agree with xarray-spatial's: the
two define visibility differently (ray stepping and the XDraw wavefront
here, xarray-spatial's own line-of-sight sweep), so agreement is a check of
sense, not of identity."""
import numpy as np

import velmora
from harness import Case, copy_floor

N = 4096
CELL_SIZE = 30.0
OBSERVER_HEIGHT = 1.8


def sample_dem(n=N, seed=0):
    """Rough terrain: cumulative sums of noise along both axes."""
    rng = np.random.default_rng(seed)
    return np.ascontiguousarray(rng.normal(0.0, 1.0, (n, n)).cumsum(axis=0).cumsum(axis=1) * 0.05)


def xrspatial_viewshed(dem, row, col):
    """xarray-spatial's mask (visible cells hold an angle, hidden ones -1),
    with coordinates in the cell size's units."""
    import xarray as xr
    from xrspatial import viewshed

    raster = xr.DataArray(dem, dims=["y", "x"],
                          coords={"y": np.arange(dem.shape[0], dtype=np.float64) * CELL_SIZE,
                                  "x": np.arange(dem.shape[1], dtype=np.float64) * CELL_SIZE})
    return viewshed(raster, x=col * CELL_SIZE, y=row * CELL_SIZE, observer_elev=OBSERVER_HEIGHT).values != -1


def viewshed_cases():
    dem = sample_dem()
    size = f"{N}x{N}"
    row = col = N // 2
    peers = {}
    try:
        import xrspatial  # noqa: F401

        peers["xarray-spatial"] = lambda: xrspatial_viewshed(dem, row, col)
    except ImportError:
        pass
    return [
        Case("viewshed_compute centre", size,
             lambda: velmora.viewshed_compute(dem, CELL_SIZE, row, col, OBSERVER_HEIGHT), peers, repeat=1),
        Case("viewshed_xdraw_compute centre", size,
             lambda: velmora.viewshed_xdraw_compute(dem, CELL_SIZE, row, col, OBSERVER_HEIGHT), peers, repeat=1),
    ]


def geomorphons_cases():
    dem = sample_dem()
    return [
        Case("geomorphons_compute r=10", f"{N}x{N}", lambda: velmora.geomorphons_compute(dem, CELL_SIZE, 1.0, 10),
             {"copy floor": copy_floor(dem)}, repeat=2),
    ]


def agreement():
    dem = sample_dem()
    row = col = N // 2
    theirs = xrspatial_viewshed(dem, row, col)
    print(f"xarray-spatial marks {theirs.mean():.2%} of the cells visible")
    for fn in (velmora.viewshed_compute, velmora.viewshed_xdraw_compute):
        ours = fn(dem, CELL_SIZE, row, col, OBSERVER_HEIGHT).astype(bool)
        both, either = (ours & theirs).sum(), (ours | theirs).sum()
        print(f"{fn.__name__}: {ours.mean():.2%} visible, masks agree on {(ours == theirs).mean():.2%} of the cells "
              f"and on {both / either:.2%} of the cells visible in either")


if __name__ == "__main__":
    agreement()
