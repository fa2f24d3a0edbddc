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


def rough_dem(rng, shape, nan_fraction=0.03):
    """Smooth-ish random relief with scattered NaN cells."""
    dem = rng.normal(0, 20, shape).cumsum(axis=0) + rng.normal(0, 5, shape).cumsum(axis=1)
    dem[rng.random(shape) < nan_fraction] = np.nan
    return dem


def flat_patches(dem):
    """Adds a few constant blocks, whose windows are flat."""
    dem = dem.copy()
    dem[2:7, 3:9] = 5.0
    dem[10:14, 12:15] = -2.5
    return dem


# --- aspect, northness, eastness -------------------------------------------


def aspect_radians_reference(dem):
    """Aspect in radians (-1 where there is none), from NumPy Horn sums and the
    C library's atan2."""
    out = np.full(dem.shape, -1.0)
    if min(dem.shape) < 3:
        return out
    gx, gy, complete = horn_sums(dem)
    complete &= ~np.isnan(interior(dem))
    complete &= ~((np.abs(gx) < 1e-10) & (np.abs(gy) < 1e-10))
    theta = scalar_map(math.atan2, -gx, gy)
    theta = np.where(theta < 0, theta + 6.283185307179586, theta)
    interior(out)[complete] = theta[complete]
    return out


@pytest.mark.parametrize("cell_size", [1.0, 30.0])
def test_aspect_northness_eastness_match_reference_bit_for_bit(rng, cell_size):
    dem = flat_patches(rough_dem(rng, (23, 37)))
    theta = aspect_radians_reference(dem)
    has = theta >= 0
    expected = np.where(has, theta * DEG, -1.0)
    np.testing.assert_array_equal(velmora.aspect_degrees(dem, cell_size), expected)
    north = np.where(has, scalar_map(math.cos, theta), np.nan)
    east = np.where(has, scalar_map(math.sin, theta), np.nan)
    np.testing.assert_array_equal(velmora.northness_compute(dem, cell_size), north)
    np.testing.assert_array_equal(velmora.eastness_compute(dem, cell_size=cell_size), east)
    assert np.count_nonzero(has) > 300 and np.count_nonzero(~has[1:-1, 1:-1]) > 30


@pytest.mark.parametrize(
    "east, south, degrees, north, eastward",
    [
        (1.0, 0.0, 270.0, math.cos(3 * math.pi / 2), -1.0),  # rises east, faces west
        (0.0, 1.0, 0.0, 1.0, 0.0),  # rises south, faces north
        (0.0, -1.0, 180.0, -1.0, math.sin(math.pi)),
        (-1.0, 0.0, 90.0, math.cos(math.pi / 2), 1.0),
    ],
)
def test_aspect_of_planes_in_the_four_directions(east, south, degrees, north, eastward):
    dem = plane(5, 6, east, south)
    assert np.all(interior(velmora.aspect_degrees(dem)) == degrees)
    assert np.all(border_values(velmora.aspect_degrees(dem)) == -1.0)
    assert np.all(interior(velmora.northness_compute(dem)) == north)
    assert np.all(interior(velmora.eastness_compute(dem)) == eastward)
    assert np.all(np.isnan(border_values(velmora.northness_compute(dem))))


def test_aspect_facing_north_is_negative_zero():
    dem = plane(4, 4, south=2.0)
    out = interior(velmora.aspect_degrees(dem))
    assert np.all(out == 0.0) and np.all(np.signbit(out))
    assert np.all(interior(velmora.northness_compute(dem)) == 1.0)


def test_aspect_flat_and_missing_cells_have_none():
    tiny_slope = plane(5, 5, east=1e-12)
    assert np.all(velmora.aspect_degrees(tiny_slope) == -1.0)
    assert np.all(np.isnan(velmora.eastness_compute(tiny_slope)))
    dem = plane(7, 7, east=1.0)
    dem[1, 1] = np.nan  # a neighbour of (2, 2) and centre of (1, 1)
    out = velmora.aspect_degrees(dem)
    assert np.all(out[0:3, 0:3] == -1.0)
    assert np.all(out[3:6, 3:6] == 270.0)


@pytest.mark.parametrize("shape", [(0, 0), (1, 5), (2, 9), (9, 2)])
def test_aspect_of_grids_without_interior(shape):
    dem = np.ones(shape)
    np.testing.assert_array_equal(velmora.aspect_degrees(dem), np.full(shape, -1.0))
    for fn in (velmora.northness_compute, velmora.eastness_compute):
        np.testing.assert_array_equal(fn(dem), np.full(shape, np.nan))


# --- hillshade -----------------------------------------------------------------

RAD = 0.017453292519943295
SIX_LIGHTS = [7.853981633974483, 6.806784082777885, 5.759586531581287,
              4.71238898038469, 3.6651914291880923, 2.6179938779914944]


def round_half_away(x):
    lower = np.floor(x)
    return np.where(x - lower >= 0.5, lower + 1.0, lower)


def hillshade_reference(dem, cell_size, azimuth=None, altitude=45.0):
    """Shade of one light (azimuth given) or the six weighted lights, from
    NumPy Horn sums and the C library's angle functions."""
    out = np.zeros(dem.shape)
    if min(dem.shape) < 3:
        return out
    gx, gy, complete = horn_sums(dem)
    complete &= ~np.isnan(interior(dem))
    d = abs(cell_size) * 8.0
    dzdx, dzdy = gx / d, gy / d
    s = scalar_map(math.atan, np.sqrt(dzdy * dzdy + dzdx * dzdx))
    a = scalar_map(math.atan2, -dzdy, -dzdx)
    a = np.where(a < 0, a + 6.283185307179586, a)
    a = np.where((np.abs(dzdx) < 1e-10) & (np.abs(dzdy) < 1e-10), 0.0, a)
    z = (90.0 - altitude) * RAD
    sin_s, cos_s = scalar_map(math.sin, s), scalar_map(math.cos, s)

    def lit(delta):
        return scalar_map(math.cos, delta) * (sin_s * math.sin(z)) + cos_s * math.cos(z)

    if azimuth is not None:
        v = np.minimum(np.maximum(lit(((360.0 - azimuth) + 90.0) * RAD - a), 0.0), 1.0)
    else:
        weighted = np.zeros_like(a)
        weights = np.zeros_like(a)
        for light in SIX_LIGHTS:
            delta = light - a
            side = scalar_map(math.cos, delta + 1.5707963267948966)
            w = side * side + 1.0
            weighted += w * np.maximum(lit(delta), 0.0)
            weights += w
        v = np.minimum(weighted / weights, 1.0)
    interior(out)[complete] = round_half_away(255.0 * v)[complete]
    return out


@pytest.mark.parametrize(
    "cell_size, azimuth, altitude",
    [(1.0, 315.0, 45.0), (30.0, 315.0, 45.0), (10.0, 90.0, 20.0), (5.0, -30.0, 120.0), (2.0, 725.0, 0.0)],
)
def test_hillshade_matches_reference_bit_for_bit(rng, cell_size, azimuth, altitude):
    dem = flat_patches(rough_dem(rng, (23, 37)))
    expected = hillshade_reference(dem, cell_size, azimuth, altitude)
    out = velmora.hillshade_compute(dem, cell_size, azimuth=azimuth, altitude=altitude)
    np.testing.assert_array_equal(out, expected)
    assert len(np.unique(out)) > 50


@pytest.mark.parametrize("cell_size", [1.0, 30.0, -3.0])
def test_multidirectional_hillshade_matches_reference_bit_for_bit(rng, cell_size):
    dem = flat_patches(rough_dem(rng, (23, 37)))
    out = velmora.multidirectional_hillshade(dem, cell_size)
    np.testing.assert_array_equal(out, hillshade_reference(dem, cell_size))
    assert len(np.unique(out)) > 30


def test_hillshade_of_flat_ground_and_of_planes_facing_the_light():
    flat = np.full((5, 6), 100.0)
    for fn in (velmora.hillshade_compute, velmora.multidirectional_hillshade):
        out = fn(flat)
        assert np.all(interior(out) == 180.0) and np.all(border_values(out) == 0.0)
    # 45 degrees rising towards the north-east: faces the default light.
    step = math.sqrt(0.5)
    assert np.all(interior(velmora.hillshade_compute(plane(5, 5, east=step, south=-step))) == 255.0)
    assert np.all(interior(velmora.hillshade_compute(plane(5, 5, east=-step, south=step))) == 0.0)
    # Doubling the cell size halves the derivatives and flattens the shading.
    steep = plane(5, 5, east=3.0)
    assert np.all(interior(velmora.hillshade_compute(steep, 2.0)) != interior(velmora.hillshade_compute(steep, 1.0)))


def test_hillshade_rounds_halves_away_from_zero():
    altitude = 86.41141257576788  # flat ground is lit at exactly 254.5 / 255
    assert 255.0 * math.cos((90.0 - altitude) * RAD) == 254.5
    assert velmora.hillshade_compute(np.zeros((3, 3)), altitude=altitude)[1, 1] == 255.0


def test_hillshade_missing_windows_and_small_grids_are_dark():
    dem = np.full((6, 6), 3.0)
    dem[2, 3] = np.nan
    for fn in (velmora.hillshade_compute, velmora.multidirectional_hillshade):
        out = fn(dem)
        assert np.all(out[1:4, 2:5] == 0.0) and out[4, 1] == 180.0
        for shape in [(0, 0), (2, 7), (7, 1)]:
            np.testing.assert_array_equal(fn(np.ones(shape)), np.zeros(shape))


def test_hillshade_of_infinite_relief_is_dark_not_nan():
    dem = np.zeros((3, 3))
    dem[0, 0] = dem[0, 2] = np.inf  # east minus west is inf - inf
    for fn in (velmora.hillshade_compute, velmora.multidirectional_hillshade):
        assert fn(dem)[1, 1] == 0.0
