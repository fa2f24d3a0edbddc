"""Terrain derivatives of the 3x3 window."""
import math

import numpy as np
import pytest

import velmora
from conftest import horn_sums, scalar_map

DEG = 57.29577951308232


def plane(rows, cols, east=0.0, south=0.0):
    r, c = np.mgrid[0:rows, 0:cols].astype(np.float64)
    return east * c + south * r


def interior(a):
    return a[1:-1, 1:-1]


def border_values(a):
    return np.concatenate([a[0], a[-1], a[1:-1, 0], a[1:-1, -1]])


# --- slope -------------------------------------------------------------------


def slope_reference(dem, cell_size, units):
    """Horn slope computed independently: NumPy for the sums, the C library
    for the angle functions."""
    out = np.full(dem.shape, np.nan)
    if min(dem.shape) < 3:
        return out
    gx, gy, complete = horn_sums(dem)
    d = abs(cell_size) * 8.0
    p, q = gx / d, gy / d
    s = scalar_map(math.atan, np.sqrt(p * p + q * q))
    value = s * DEG if units == "degrees" else scalar_map(math.tan, s) * 100.0
    interior(out)[complete] = value[complete]
    return out


@pytest.mark.parametrize("units", ["degrees", "percent"])
@pytest.mark.parametrize("cell_size", [1.0, 30.0, -7.5])
def test_slope_matches_horn_reference_bit_for_bit(rng, units, cell_size):
    dem = rng.normal(0, 50, (37, 41)).cumsum(axis=0)
    dem[rng.random(dem.shape) < 0.02] = np.nan
    expected = slope_reference(dem, cell_size, units)
    np.testing.assert_array_equal(velmora.slope(dem, cell_size, units), expected)


def test_slope_of_planes():
    east = plane(6, 7, east=1.0)
    assert np.all(interior(velmora.slope(east)) == 45.0)
    for units in ("percent", "pct"):
        assert np.all(interior(velmora.slope(east, 1.0, units)) == math.tan(math.atan(1.0)) * 100.0)
    for units in ("Percent", "PCT", "radians", ""):
        assert np.all(interior(velmora.slope(east, 1.0, units)) == 45.0)
    assert np.all(interior(velmora.slope(plane(5, 5, south=-3.0), 3.0)) == 45.0)
    assert np.all(interior(velmora.slope(np.full((5, 6), 12.5))) == 0.0)
    assert np.all(np.isnan(border_values(velmora.slope(east))))


def test_slope_cell_size_sign_does_not_matter(rng):
    dem = rng.random((20, 20)) * 100
    np.testing.assert_array_equal(velmora.slope(dem, -30.0), velmora.slope(dem, 30.0))


def test_slope_nan_spoils_exactly_the_windows_containing_it(rng):
    dem = rng.random((9, 9)) * 10
    base = velmora.slope(dem)
    dem[4, 5] = np.nan
    out = velmora.slope(dem)
    spoiled = np.zeros_like(dem, dtype=bool)
    spoiled[3:6, 4:7] = True
    assert np.all(np.isnan(out[spoiled]))
    np.testing.assert_array_equal(out[~spoiled], base[~spoiled])


@pytest.mark.parametrize("shape", [(0, 0), (0, 5), (5, 0), (1, 1), (1, 7), (2, 9), (9, 2), (3, 3)])
def test_slope_small_grids(shape):
    out = velmora.slope(np.ones(shape))
    assert out.shape == shape and out.dtype == np.float64
    expected = np.full(shape, np.nan)
    if shape == (3, 3):
        expected[1, 1] = 0.0
    np.testing.assert_array_equal(out, expected)


def test_slope_extreme_values():
    dem = np.array([[0.0, 1e308, -1e308], [np.inf, 5.0, 0.0], [0.0, -np.inf, 1.0], [0, 0, 0]])
    out = velmora.slope(dem)
    assert out.shape == dem.shape
    assert np.all(np.isnan(border_values(out)))
    assert np.isnan(out[1, 1]) or 0.0 <= out[1, 1] <= 90.0
