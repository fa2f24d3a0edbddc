"""Terrain derivatives of the 3x3 window and of square neighbourhoods."""
import inspect
import math
import shutil
import subprocess
import warnings

import numpy as np
import pytest

import velmora
from conftest import ISA_CAPS, horn_sums, run_checks, scalar_map, window_letters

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


# Small grids, and one that splits into several parallel pieces and fills the
# widest vector kernels.
SHAPES = [(37, 41), (97, 1031)]


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("units", ["degrees", "percent"])
@pytest.mark.parametrize("cell_size", [1.0, 30.0, -7.5])
def test_slope_matches_horn_reference_bit_for_bit(rng, units, cell_size, shape):
    dem = rng.normal(0, 50, shape).cumsum(axis=0)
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


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("cell_size", [1.0, 30.0])
def test_aspect_northness_eastness_match_reference_bit_for_bit(rng, cell_size, shape):
    dem = flat_patches(rough_dem(rng, shape))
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


def hillshade_255(dem, cell_size, azimuth=None, altitude=45.0):
    """255 v before rounding, NaN where the window is incomplete: the shade of
    one light (azimuth given) or of the six weighted lights, from NumPy Horn
    sums and the C library's angle functions. The clamps are the library's
    comparisons, which read a NaN illumination as shadow."""
    out = np.full(dem.shape, np.nan)
    if min(dem.shape) < 3:
        return out
    with np.errstate(all="ignore"):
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
            v = scalar_map(math.cos, delta) * (sin_s * math.sin(z)) + cos_s * math.cos(z)
            return np.where(v > 0.0, v, 0.0)

        if azimuth is not None:
            v = lit((azimuth - 90.0) * RAD - a)
        else:
            weighted = np.zeros_like(a)
            weights = np.zeros_like(a)
            for light in SIX_LIGHTS:
                delta = light - a
                side = scalar_map(math.cos, delta + 1.5707963267948966)
                w = side * side + 1.0
                weighted += w * lit(delta)
                weights += w
            v = np.where(weights > 0.0, weighted / weights, 0.0)
        v = np.where(v < 1.0, v, 1.0)
    interior(out)[complete] = (255.0 * v)[complete]
    return out


def hillshade_reference(dem, cell_size, azimuth=None, altitude=45.0):
    """The library's output: 255 v rounded half away from zero, 0 where the
    window is incomplete."""
    shade = hillshade_255(dem, cell_size, azimuth, altitude)
    return np.where(np.isnan(shade), 0.0, round_half_away(np.nan_to_num(shade)))


def shade_functions(azimuth, altitude):
    """The library's function for one light (azimuth given) or for the six,
    and the matching reference, both of (dem, cell_size)."""
    if azimuth is None:
        return velmora.multidirectional_hillshade, lambda dem, cs: hillshade_reference(dem, cs)
    return (lambda dem, cs: velmora.hillshade_compute(dem, cs, azimuth=azimuth, altitude=altitude),
            lambda dem, cs: hillshade_reference(dem, cs, azimuth, altitude))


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
    # The light comes from the azimuth: 45 degrees rising towards the south-east
    # faces the default light from the north-west, the opposite slope turns from it.
    step = math.sqrt(0.5)
    assert np.all(interior(velmora.hillshade_compute(plane(5, 5, east=step, south=step))) == 255.0)
    assert np.all(interior(velmora.hillshade_compute(plane(5, 5, east=-step, south=-step))) == 0.0)
    for azimuth, east, south in [(0.0, 0.0, 1.0), (90.0, -1.0, 0.0), (180.0, 0.0, -1.0), (270.0, 1.0, 0.0)]:
        facing = plane(5, 5, east=east, south=south)  # rising away from the light at 45 degrees
        assert np.all(interior(velmora.hillshade_compute(facing, azimuth=azimuth)) == 255.0)
        assert np.all(interior(velmora.hillshade_compute(-facing, azimuth=azimuth)) == 0.0)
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


def real_like_dem(shape):
    """Rolling hills sampled in centimetres, with a lake (flat ground)."""
    r, c = np.mgrid[0:shape[0], 0:shape[1]].astype(np.float64)
    dem = 300.0 + 120.0 * np.sin(r / 40.0 + np.sin(c / 70.0)) + 60.0 * np.cos(c / 25.0 - r / 90.0)
    return np.maximum(np.round(dem * 100.0) / 100.0, 250.0)


@pytest.fixture(scope="module")
def wide_grids():
    """Grids that split into several parallel chunks and fill the widest vector
    path, with and without scattered NaN."""
    rng = np.random.default_rng(5)
    rough = flat_patches(rough_dem(rng, (300, 517), nan_fraction=0.0))
    real = real_like_dem((97, 1031))
    with_nan = [g.copy() for g in (rough, real)]
    for g in with_nan:
        g[rng.random(g.shape) < 0.01] = np.nan
    return {"rough": rough, "rough with NaN": with_nan[0], "real-like": real, "real-like with NaN": with_nan[1]}


@pytest.mark.parametrize("grid", ["rough", "rough with NaN", "real-like", "real-like with NaN"])
@pytest.mark.parametrize(
    "cell_size, azimuth, altitude",
    [(1.0, 315.0, 45.0), (30.0, 315.0, 45.0), (10.0, 90.0, 20.0), (0.5, 200.0, 75.0), (2.0, 1e12, 45.0),
     (1.0, None, 45.0), (30.0, None, 45.0)],
)
def test_hillshades_match_reference_on_wide_grids(wide_grids, grid, cell_size, azimuth, altitude):
    # azimuth None: the six lights
    fn, reference = shade_functions(azimuth, altitude)
    dem = wide_grids[grid]
    np.testing.assert_array_equal(fn(dem, cell_size), reference(dem, cell_size))


def plane_blocks(east, south):
    """3 x 3 planes side by side, one per gradient (rise per cell towards the
    east and the south): the window of plane j is centred on row 1, column 3j + 1."""
    steps = np.arange(3.0)
    return np.hstack(list(east[:, None, None] * steps + south[:, None, None] * steps[:, None]))


def crossing_planes(shade, directions, reach=2.5, samples=61):
    """Planes whose shade 255 v crosses a half-integer, along the given
    directions (radians from east towards south): for each crossing, the two
    adjacent doubles of the gradient on either side of it, found by bisection.
    Returns the planes and, for each, the half-integer. shade(dem) is 255 v of
    the interior cells."""
    def centres(t, angle):
        return shade(plane_blocks(t * np.cos(angle), t * np.sin(angle)))[0, ::3]

    t = np.tile(np.linspace(0.0, reach, samples), len(directions))
    angle = np.repeat(directions, samples)
    f = centres(t, angle).reshape(len(directions), samples)
    t = t.reshape(len(directions), samples)
    nearest = np.floor(f + 0.5)
    i, j = np.nonzero(nearest[:, 1:] != nearest[:, :-1])
    target = np.maximum(nearest[i, j], nearest[i, j + 1]) - 0.5
    rising = nearest[i, j + 1] > nearest[i, j]
    below = np.where(rising, t[i, j], t[i, j + 1])  # the shade is below the target here
    above = np.where(rising, t[i, j + 1], t[i, j])  # and at or above it here
    angle = directions[i]
    for _ in range(64):
        mid = below + (above - below) / 2.0
        up = centres(mid, angle) >= target
        above, below = np.where(up, mid, above), np.where(up, below, mid)
    t, angle = np.concatenate([below, above]), np.concatenate([angle, angle])
    return plane_blocks(t * np.cos(angle), t * np.sin(angle)), np.concatenate([target, target])


@pytest.mark.parametrize("azimuth, altitude", [(315.0, 45.0), (60.0, 25.0), (None, 45.0)])
def test_hillshade_cells_on_rounding_boundaries_match_reference(azimuth, altitude):
    # Whole numbers computed without angles must hand these cells over: their
    # value differs from the angles' one in the last bits.
    fn, reference = shade_functions(azimuth, altitude)
    dem, halves = crossing_planes(lambda d: interior(hillshade_255(d, 1.0, azimuth, altitude)),
                                  np.arange(7) * 0.9 + 0.3)
    shade = interior(hillshade_255(dem, 1.0, azimuth, altitude))[0, ::3]
    assert len(halves) > 200 and np.all(np.abs(shade - halves) < 1e-12)
    np.testing.assert_array_equal(fn(dem, 1.0), reference(dem, 1.0))


def slopes_and_flats():
    """A plane rising 45 degrees towards the south-east, flat ground, and
    ground flat by the derivatives' test whose sums are not zero."""
    dem = np.zeros((5, 9))
    r, c = np.mgrid[0:5, 0:3].astype(np.float64)
    dem[:, 3:6] = (c + 3.0 + r) * math.sqrt(0.5)
    dem[:, 6:] = (r - c) * 1e-11
    return dem


@pytest.mark.parametrize("half", [0.5, 1.5, 100.5, 180.5, 254.5])
def test_hillshade_of_flat_ground_lit_at_a_half_integer(half):
    # Flat ground is lit by cos Z alone: the altitudes on either side of the
    # one at which 255 cos Z = half, by bisection.
    low, high = 0.0, 90.0
    for _ in range(80):
        mid = low + (high - low) / 2.0
        low, high = (low, mid) if 255.0 * math.cos((90.0 - mid) * RAD) >= half else (mid, high)
    dem = slopes_and_flats()
    for altitude in [math.nextafter(low, 0.0), low, high, math.nextafter(high, 90.0)]:
        assert abs(255.0 * math.cos((90.0 - altitude) * RAD) - half) < 1e-12
        for azimuth in [315.0, 225.0, 45.0, 30.0]:
            expected = hillshade_reference(dem, 1.0, azimuth, altitude)
            np.testing.assert_array_equal(velmora.hillshade_compute(dem, 1.0, azimuth, altitude), expected)


@pytest.mark.parametrize("azimuth, altitude, plane", [(315.0, 45.0, 255.0), (135.0, 45.0, 0.0), (315.0, 90.0, 180.0),
                                                      (45.0, 0.0, 0.0)])
def test_hillshade_at_the_clamps(azimuth, altitude, plane):
    # The 45 degree plane faces the light at azimuth 315 and turns from it at 135;
    # altitude 90 lights flat ground at exactly 1.
    dem = slopes_and_flats()
    out = velmora.hillshade_compute(dem, 1.0, azimuth, altitude)
    np.testing.assert_array_equal(out, hillshade_reference(dem, 1.0, azimuth, altitude))
    assert out[2, 4] == plane and (altitude != 90.0 or out[2, 1] == 255.0)


@pytest.mark.parametrize("cell_size", [1.0, 1e-70, 1e70, 0.0, math.nan])
def test_hillshade_of_unusual_cells_and_parameters_matches_reference(cell_size):
    dem = np.sin(np.arange(9.0)[:, None] * 0.9) * 50.0 + np.arange(40.0) * 0.3
    dem[1, 5], dem[1, 20:22], dem[3, 10], dem[4, 30] = np.inf, -np.inf, 1e200, -1e300
    dem[5:] = np.arange(5.0, 9.0)[:, None] * np.arange(40.0) * 3e-12  # flat by the test, sums not zero
    for azimuth, altitude in [(315.0, 45.0), (1e12, 45.0), (math.nan, 45.0), (315.0, math.nan), (315.0, 1e300),
                              (None, 45.0)]:
        fn, reference = shade_functions(azimuth, altitude)
        np.testing.assert_array_equal(fn(dem, cell_size), reference(dem, cell_size))


def write_ascii_grid(dem, path, cell_size):
    """An ESRI ASCII grid, north-up, with the given square cells."""
    header = (f"ncols {dem.shape[1]}\nnrows {dem.shape[0]}\nxllcorner 0\nyllcorner 0\n"
              f"cellsize {cell_size}\nNODATA_value -99999\n")
    path.write_text(header + "\n".join(" ".join(repr(float(v)) for v in row) for row in dem) + "\n")


@pytest.mark.skipif(shutil.which("gdaldem") is None, reason="gdal-bin is not installed")
@pytest.mark.parametrize("azimuth, altitude", [(315.0, 45.0), (60.0, 30.0), (200.0, 70.0)])
def test_hillshade_lights_the_side_gdaldem_lights(tmp_path, azimuth, altitude):
    # gdaldem's Horn shade of the same north-up raster: it scales to 1..255 and
    # truncates where velmora scales to 0..255 and rounds, so interiors agree
    # within one grey level; a mirrored light would differ by up to 255.
    dem = real_like_dem((60, 80))
    write_ascii_grid(dem, tmp_path / "dem.asc", 5.0)
    subprocess.run(["gdaldem", "hillshade", "-q", "-alg", "Horn", "-az", str(azimuth), "-alt", str(altitude),
                    "-of", "ENVI", str(tmp_path / "dem.asc"), str(tmp_path / "shade.bil")], check=True)
    theirs = np.fromfile(tmp_path / "shade.bil", dtype=np.uint8).reshape(dem.shape).astype(np.float64)
    ours = velmora.hillshade_compute(dem, 5.0, azimuth, altitude)
    assert np.abs(interior(theirs) - interior(ours)).max() <= 1.0
    assert np.ptp(interior(ours)) > 50.0


def test_hillshade_checks_for_every_instruction_set(tmp_path):
    # The C++ checks, run on the widest instruction set of this processor and
    # capped at AVX2 and at the baseline: the same reference comparisons, plus
    # raw values, a nodata value and a negative cell scale.
    run_checks(tmp_path, "hillshade_checks.cpp", isa_caps=ISA_CAPS)


# --- position and ruggedness -------------------------------------------------


def window_statistic_reference(dem, radius, statistic):
    """TPI, TRI or DEV by shifting whole arrays: each offset of the window is
    added in visiting order, a missing neighbour adding nothing. TRI and DEV
    sum the differences from the centre."""
    rows, cols = dem.shape
    out = np.full(dem.shape, np.nan)
    if rows <= 2 * radius or cols <= 2 * radius:
        return out
    z = dem[radius:rows - radius, radius:cols - radius]
    n = np.zeros_like(z)
    total = np.zeros_like(z)
    squares = np.zeros_like(z)
    with np.errstate(invalid="ignore", over="ignore"):
        for dr in range(-radius, radius + 1):
            for dc in range(-radius, radius + 1):
                if dr == 0 and dc == 0:
                    continue
                v = dem[radius + dr:rows - radius + dr, radius + dc:cols - radius + dc]
                ok = ~np.isnan(v)
                n += ok
                d = v - z
                total += np.where(ok, v if statistic == "tpi" else d, 0.0)
                squares += np.where(ok, d * d, 0.0)
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        if statistic == "tpi":
            value = np.where(n > 0, z - total / n, np.nan)
        elif statistic == "tri":
            value = np.where(n > 0, np.sqrt(squares / n), np.nan)
        else:
            shift = total / n
            var = squares / n - shift * shift
            value = np.where(n >= 2, np.where(var < 1e-20, 0.0, -shift / np.sqrt(var)), np.nan)
    value[np.isnan(z)] = np.nan
    out[radius:rows - radius, radius:cols - radius] = value
    return out


POSITION = {
    "tpi": lambda dem, radius: velmora.tpi_compute(dem, 1.0, radius),
    "tri": lambda dem, radius: velmora.tri_compute(dem),
    "dev": lambda dem, radius: velmora.dev_compute(dem, radius=radius),
}


@pytest.mark.parametrize(
    "statistic, radius", [("tpi", 1), ("tpi", 3), ("tpi", 4), ("tri", 1), ("dev", 1), ("dev", 2), ("dev", 6)]
)
def test_position_indices_match_reference_bit_for_bit(rng, statistic, radius):
    # 53 columns: rows of centres are summed in blocks of cells side by side,
    # so the interior widths here leave partial blocks at the end.
    dem = rough_dem(rng, (29, 53), nan_fraction=0.15)
    dem[5:12, 5:12] = np.nan  # cells whose windows are mostly or wholly missing
    out = POSITION[statistic](dem, radius)
    np.testing.assert_array_equal(out, window_statistic_reference(dem, radius, statistic))
    assert np.count_nonzero(~np.isnan(out)) > 200


@pytest.mark.parametrize("statistic, default, frame", [("tpi", 3, 3), ("tri", 1, 1), ("dev", 10, 10)])
def test_position_indices_defaults_and_frames(rng, statistic, default, frame):
    dem = rng.random((25, 26)) * 100
    fn = getattr(velmora, f"{statistic}_compute")
    out = fn(dem)
    np.testing.assert_array_equal(out, window_statistic_reference(dem, default, statistic))
    inner = out[frame:-frame, frame:-frame]
    assert not np.any(np.isnan(inner))
    assert np.isnan(out).sum() == out.size - inner.size
    # The cell size only travels with the grid.
    np.testing.assert_array_equal(fn(dem, 30.0), out)


def test_position_indices_of_planes_and_constant_ground():
    tilted = plane(15, 16, east=2.5, south=-1.25)
    for fn in (velmora.tpi_compute, velmora.dev_compute):
        assert np.allclose(fn(tilted, radius=4)[4:-4, 4:-4], 0.0, atol=1e-9)
    flat = np.full((25, 25), 7.0)
    assert np.all(velmora.dev_compute(flat)[10:-10, 10:-10] == 0.0)
    assert np.all(velmora.tpi_compute(flat)[3:-3, 3:-3] == 0.0)
    assert np.all(velmora.tri_compute(flat)[1:-1, 1:-1] == 0.0)


# The largest radius each statistic sums directly, in visiting order; larger
# radii take the running window sums.
DIRECT_UP_TO = {"tpi": 4, "tri": 4, "dev": 10}


@pytest.mark.parametrize("shape", [(300, 517), (97, 1031)])
@pytest.mark.parametrize("nan_fraction", [0.0, 0.002])
def test_direct_window_sums_on_grids_that_split_and_fill_every_vector_width(rng, shape, nan_fraction):
    dem = rough_dem(rng, shape, nan_fraction)
    for statistic, radius in [("tpi", 3), ("tpi", DIRECT_UP_TO["tpi"]), ("tri", 1), ("dev", 10)]:
        out = POSITION[statistic](dem, radius)
        np.testing.assert_array_equal(out, window_statistic_reference(dem, radius, statistic), err_msg=statistic)


def test_a_missing_cell_in_the_last_column_is_skipped(rng):
    dem = rough_dem(rng, (20, 41), nan_fraction=0.0)
    dem[10, 40] = np.nan
    for statistic in POSITION:
        radius = 1 if statistic == "tri" else 2
        out = POSITION[statistic](dem, radius)
        np.testing.assert_array_equal(out, window_statistic_reference(dem, radius, statistic), err_msg=statistic)
        assert np.isfinite(out[10, 39 - radius])


def exact_window_statistic(dem, radius, statistic):
    """TPI, TRI or DEV of every cell whose window fits, from long-double sums
    of the differences from the centre; DEV takes its variance about the mean
    in a second pass. Finite grids only."""
    rows, cols = dem.shape
    k = 2 * radius + 1
    out = np.full(dem.shape, np.nan)
    if rows < k or cols < k:
        return out
    windows = np.lib.stride_tricks.sliding_window_view(dem, (k, k))
    step = max(1, 4_000_000 // (windows.shape[1] * k * k))
    for top in range(0, windows.shape[0], step):
        w = windows[top:top + step].reshape(-1, windows.shape[1], k * k).astype(np.longdouble)
        z = w[:, :, k * k // 2].copy()
        w[:, :, k * k // 2] = np.nan
        ok = ~np.isnan(w)
        n = ok.sum(axis=-1)
        d = np.where(ok, w - z[..., None], 0.0)
        with np.errstate(invalid="ignore", divide="ignore"):
            shift = d.sum(axis=-1) / n
            if statistic == "tpi":
                value = -shift
            elif statistic == "tri":
                value = np.sqrt((d * d).sum(axis=-1) / n)
            else:
                spread = np.where(ok, d - shift[..., None], 0.0)
                var = (spread * spread).sum(axis=-1) / n
                value = np.where(n >= 2, np.where(var < 1e-20, 0.0, -shift / np.sqrt(var)), np.nan)
        value[np.isnan(z)] = np.nan
        out[radius + top:radius + top + value.shape[0], radius:cols - radius] = value.astype(np.float64)
    return out


def assert_close_to_exact(out, dem, radius, statistic, rtol=1e-9):
    exact = exact_window_statistic(dem, radius, statistic)
    np.testing.assert_array_equal(np.isnan(out), np.isnan(exact))
    if statistic == "tpi" and not np.all(np.isnan(exact)):
        # A few ulps of the largest difference from the centre in the window.
        k = 2 * radius + 1
        windows = np.lib.stride_tricks.sliding_window_view(dem, (k, k))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # windows wholly missing
            spread = np.nanmax(np.abs(windows - dem[radius:-radius, radius:-radius][..., None, None]), axis=(-1, -2))
        bound = np.full(dem.shape, np.inf)
        bound[radius:dem.shape[0] - radius, radius:dem.shape[1] - radius] = 4 * np.finfo(float).eps * spread
        ok = ~np.isnan(exact)
        assert np.all(np.abs(out[ok] - exact[ok]) <= bound[ok])
    else:
        np.testing.assert_allclose(out, exact, rtol=rtol, atol=rtol)


@pytest.mark.parametrize("statistic", ["tpi", "dev", "tri"])
@pytest.mark.parametrize("radius, shape", [("R0+1", (90, 131)), ("2R0", (97, 120)), (100, (213, 244)),
                                           (300, (213, 244))])
def test_running_window_sums_match_exact_sums(rng, statistic, radius, shape):
    radius = {"R0+1": DIRECT_UP_TO[statistic] + 1, "2R0": 2 * DIRECT_UP_TO[statistic]}.get(radius, radius)
    dem = rough_dem(rng, shape, nan_fraction=0.05) + 8000.0
    dem[20:40, 30:70] = np.nan  # windows partly or wholly missing
    if statistic == "tri":
        out = velmora.tri_compute(dem)  # the Python function is fixed at radius 1
        np.testing.assert_array_equal(out, window_statistic_reference(dem, 1, "tri"))
        return
    assert_close_to_exact(POSITION[statistic](dem, radius), dem, radius, statistic)


@pytest.mark.parametrize("statistic", ["tpi", "dev"])
def test_running_window_sums_give_the_direct_results_where_windows_hold_infinities(rng, statistic):
    radius = DIRECT_UP_TO[statistic] + 1
    dem = rough_dem(rng, (70, 90), nan_fraction=0.02)
    dem[30, 40] = np.inf
    dem[33, 52] = -np.inf
    dem[50, 20] = np.inf
    dem[52, 21] = np.inf  # a centre equal to a neighbour's infinity
    dem[12, 70] = 1e300  # too large for running sums: such windows are summed directly
    out = POSITION[statistic](dem, radius)
    expected = window_statistic_reference(dem, radius, statistic)
    k = 2 * radius + 1
    special = np.zeros(dem.shape, bool)
    for r, c in [(30, 40), (33, 52), (50, 20), (52, 21), (12, 70)]:
        special[max(r - radius, 0):r + radius + 1, max(c - radius, 0):c + radius + 1] = True
    inside = np.zeros(dem.shape, bool)
    inside[radius:-radius, radius:-radius] = True
    special &= inside & ~np.isnan(dem)
    assert special.sum() > 500 and k < 30
    np.testing.assert_array_equal(out[special], expected[special])
    assert np.isinf(expected[special]).any() or statistic == "dev"
    np.testing.assert_allclose(out[~special], expected[~special], rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("radius", [10, 50])
@pytest.mark.parametrize("level", [0.1, 1000.1, 8848.86])
def test_dev_of_constant_ground_is_exactly_zero(radius, level):
    flat = np.full((2 * radius + 9, 2 * radius + 12), level)
    inner = (slice(radius, -radius), slice(radius, -radius))
    for statistic in ("dev", "tpi"):
        assert np.all(POSITION[statistic](flat, radius)[inner] == 0.0), statistic


@pytest.mark.parametrize("radius", [10, 50])
@pytest.mark.parametrize("level, noise", [(3000.0, 1e-3), (3000.0, 1e-2), (8000.0, 1e-3), (8000.0, 1e-2)])
def test_dev_keeps_its_digits_on_plateaus_at_altitude(rng, radius, level, noise):
    dem = level + rng.uniform(-noise, noise, (2 * radius + 20, 2 * radius + 30))
    assert_close_to_exact(velmora.dev_compute(dem, radius=radius), dem, radius, "dev")
    assert_close_to_exact(velmora.tpi_compute(dem, radius=radius), dem, radius, "tpi")


@pytest.mark.parametrize("radius", [10, 50])
def test_dev_below_the_flat_variance_is_zero_and_above_it_is_not(rng, radius):
    shape = (2 * radius + 10, 2 * radius + 15)
    inner = (slice(radius, -radius), slice(radius, -radius))
    almost_flat = 3000.0 + rng.uniform(-5e-11, 5e-11, shape)  # relief below 1e-10: variance below 1e-20
    assert np.all(velmora.dev_compute(almost_flat, radius=radius)[inner] == 0.0)
    rough = 3000.0 + rng.uniform(-1e-8, 1e-8, shape)
    out = velmora.dev_compute(rough, radius=radius)[inner]
    assert np.all(out != 0.0)
    assert_close_to_exact(velmora.dev_compute(rough, radius=radius), rough, radius, "dev", rtol=1e-6)


@pytest.mark.parametrize("radius", [10, 50])
def test_dev_and_tpi_of_an_inclined_plane_are_zero_up_to_rounding(radius):
    dem = 5000.0 + plane(2 * radius + 8, 2 * radius + 11, east=0.37, south=-1.9)
    inner = (slice(radius, -radius), slice(radius, -radius))
    for statistic in ("dev", "tpi"):
        assert np.allclose(POSITION[statistic](dem, radius)[inner], 0.0, atol=1e-9), statistic


def test_position_indices_with_one_neighbour_or_a_missing_centre():
    dem = np.full((3, 3), np.nan)
    dem[1, 1], dem[0, 2] = 4.0, 1.0
    assert velmora.tpi_compute(dem, radius=1)[1, 1] == 3.0
    assert velmora.tri_compute(dem)[1, 1] == 3.0
    assert np.isnan(velmora.dev_compute(dem, radius=1)[1, 1])
    dem = np.ones((3, 3))
    dem[1, 1] = np.nan
    for statistic, fn in POSITION.items():
        assert np.all(np.isnan(fn(dem, 1))), statistic


@pytest.mark.parametrize("radius", [0, 14, 2**31, 2**32 + 1, 2**63 - 1, 2**63, 2**64 - 1])
def test_position_radii_leaving_no_neighbours_give_nan_at_once(radius):
    dem = np.arange(27.0 * 30).reshape(27, 30)
    for fn in (velmora.tpi_compute, velmora.dev_compute):
        assert np.all(np.isnan(fn(dem, radius=radius)))
    assert np.all(np.isnan(velmora.vrm_compute(dem, radius=radius))) == (radius > 0)


def test_largest_radius_that_fits_leaves_the_middle_row():
    dem = np.arange(27.0 * 30).reshape(27, 30) ** 1.5
    valid = ~np.isnan(velmora.tpi_compute(dem, radius=13))
    assert valid.sum() == 4 and np.all(valid[13, 13:17])
    valid = ~np.isnan(velmora.vrm_compute(dem, radius=12))
    assert valid.sum() == 4 and np.all(valid[13, 13:17])


@pytest.mark.parametrize("fn", [velmora.tpi_compute, velmora.dev_compute, velmora.vrm_compute])
@pytest.mark.parametrize("radius, error", [(-1, OverflowError), (2**64, OverflowError), (1.0, TypeError)])
def test_radius_must_be_an_unsigned_integer(fn, radius, error):
    with pytest.raises(error):
        fn(np.ones((5, 5)), radius=radius)


# --- vector ruggedness --------------------------------------------------------


def vrm_reference(dem, radius):
    rows, cols = dem.shape
    x = np.full(dem.shape, np.nan)
    y, z = x.copy(), x.copy()
    gx, gy, _ = horn_sums(dem)
    letters = window_letters(dem)
    del letters["e"]  # the centre's value plays no part in its normal
    complete = ~np.any(np.isnan(np.stack(list(letters.values()))), axis=0)
    beta = scalar_map(math.atan, np.sqrt(gx * gx + gy * gy))
    alpha = scalar_map(math.atan2, -gy, -gx)
    alpha = np.where(alpha < 0, alpha + 6.283185307179586, alpha)
    alpha = np.where((np.abs(gx) < 1e-15) & (np.abs(gy) < 1e-15), 0.0, alpha)
    sin_b = scalar_map(math.sin, beta)
    for grid, value in ((x, scalar_map(math.sin, alpha) * sin_b), (y, scalar_map(math.cos, alpha) * sin_b),
                        (z, scalar_map(math.cos, beta))):
        interior(grid)[complete] = value[complete]
    out = np.full(dem.shape, np.nan)
    m = radius + 1
    if rows <= 2 * m or cols <= 2 * m:
        return out
    sums = [np.zeros((rows - 2 * m, cols - 2 * m)) for _ in range(4)]
    for dr in range(-radius, radius + 1):
        for dc in range(-radius, radius + 1):
            window = [g[m + dr:rows - m + dr, m + dc:cols - m + dc] for g in (x, y, z)]
            ok = ~np.isnan(window[0])
            for total, part in zip(sums, window + [np.ones_like(window[0])]):
                total += np.where(ok, part, 0.0)
    sx, sy, sz, n = sums
    with np.errstate(invalid="ignore", divide="ignore"):
        out[m:rows - m, m:cols - m] = np.where(n > 0, 1.0 - np.sqrt(sz * sz + (sy * sy + sx * sx)) / n, np.nan)
    return out


@pytest.mark.parametrize("shape", [(23, 31), (97, 1031)])
@pytest.mark.parametrize("radius", [0, 1, 2])
def test_vrm_matches_reference_bit_for_bit(rng, radius, shape):
    dem = flat_patches(rough_dem(rng, shape, nan_fraction=0.05))
    out = velmora.vrm_compute(dem, 30.0, radius)
    np.testing.assert_array_equal(out, vrm_reference(dem, radius))
    assert np.count_nonzero(~np.isnan(out)) > 150


@pytest.mark.parametrize("radius, shape", [(3, (97, 1031)), (7, (60, 75)), (30, (80, 90))])
def test_vrm_of_larger_windows_from_running_sums(rng, radius, shape):
    # Within the error bound of a direct sum of the window's unit vectors.
    dem = flat_patches(rough_dem(rng, shape, nan_fraction=0.05))
    dem[20:35, 20:40] = np.nan
    out = velmora.vrm_compute(dem, 30.0, radius)
    expected = vrm_reference(dem, radius)
    np.testing.assert_array_equal(np.isnan(out), np.isnan(expected))
    np.testing.assert_allclose(out, expected, rtol=0, atol=4 * (2 * radius + 1) ** 2 * np.finfo(float).eps)
    assert np.count_nonzero(~np.isnan(out)) > 500


def test_vrm_frames_and_agreeing_normals():
    dem = plane(9, 10, east=0.3, south=2.0)
    out = velmora.vrm_compute(dem)
    assert np.all(np.isnan(out[:2])) and np.all(np.isnan(out[:, -2:]))
    assert np.allclose(out[2:-2, 2:-2], 0.0, atol=1e-15)
    # Radius 0: one minus the length of the unit normal, on every interior cell.
    assert np.allclose(interior(velmora.vrm_compute(dem, radius=0)), 0.0, atol=1e-15)
    assert np.all(np.isnan(velmora.vrm_compute(np.ones((3, 3)))))


def test_vrm_skips_normals_next_to_a_nan_but_not_the_nan_centre():
    dem = plane(11, 11, east=1.0)
    dem[5, 5] = np.nan
    out = velmora.vrm_compute(dem, radius=0)
    assert np.all(np.isnan(out[4:7, 4:7][[0, 0, 0, 1, 1, 2, 2, 2], [0, 1, 2, 0, 2, 0, 1, 2]]))
    assert np.isfinite(out[5, 5])  # its own normal ignores its value


@pytest.mark.parametrize("shape", [(2, 5), (5, 2), (0, 0), (1, 1)])
def test_vrm_refuses_grids_smaller_than_3x3(shape):
    with pytest.raises(ValueError) as info:
        velmora.vrm_compute(np.ones(shape))
    assert str(info.value) == "Algorithm error: DEM must be at least 3\u00d73 for VRM"


@pytest.mark.parametrize(
    "name, signature, description",
    [
        ("aspect_degrees", "(dem, cell_size=1.0)", "Compute aspect in degrees (0-360, 0=North, clockwise)."),
        ("northness_compute", "(dem, cell_size=1.0)", "Compute northness (cos of aspect)."),
        ("eastness_compute", "(dem, cell_size=1.0)", "Compute eastness (sin of aspect)."),
        ("hillshade_compute", "(dem, cell_size=1.0, azimuth=315.0, altitude=45.0)", "Compute hillshade from a DEM."),
        ("multidirectional_hillshade", "(dem, cell_size=1.0)", "Compute multidirectional hillshade."),
        ("tpi_compute", "(dem, cell_size=1.0, radius=3)", "Compute TPI (Topographic Position Index)."),
        ("tri_compute", "(dem, cell_size=1.0)", "Compute TRI (Terrain Ruggedness Index)."),
        ("dev_compute", "(dem, cell_size=1.0, radius=10)", "Compute DEV (Deviation from Mean Elevation)."),
        ("vrm_compute", "(dem, cell_size=1.0, radius=1)", "Compute VRM (Vector Ruggedness Measure)."),
        ("curvature_compute", "(dem, cell_size=1.0, ctype='general')",
         'Compute curvature. `ctype`: "general", "profile", or "plan".'),
        ("advanced_curvature", "(dem, cell_size=1.0, ctype='mean_h')",
         'Compute advanced curvature (Florinsky system).\nctype options: "mean_h", "gaussian_k", '
         '"unsphericity_m", "difference_e",\n"minimal_kmin", "maximal_kmax", "horizontal_kh", "vertical_kv",\n'
         '"horizontal_excess_khe", "vertical_excess_kve", "accumulation_ka",\n"ring_kr", "rotor", "laplacian"'),
        ("shape_index_compute", "(dem, cell_size=1.0)", "Compute shape index."),
        ("curvedness_compute", "(dem, cell_size=1.0)", "Compute curvedness."),
        ("convergence_index_compute", "(dem, cell_size=1.0, radius=1)", "Compute convergence index."),
        ("surface_area_ratio_compute", "(dem, cell_size=1.0)", "Compute surface area ratio (Jenness 2004)."),
    ],
)
def test_terrain_signatures_and_docstrings(name, signature, description):
    fn = getattr(velmora, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == description
