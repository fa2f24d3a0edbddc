"""Horizon scanning: horizon angle, sky view factor, openness and wind exposure,
against a direct scan written from the description (one arctangent per step)."""
import math
import time

import numpy as np
import pytest

import velmora
from conftest import run_checks, scalar_map

DEG = 57.29577951308232
RAD = 0.017453292519943295
TWO_PI = 6.283185307179586
HALF_PI = 1.5707963267948966
EPS = 2.220446049250313e-16
MAX_DIRECTIONS = 65536


def nearest(x):
    """Nearest integer, halves away from zero (NaN stays NaN)."""
    y = np.abs(x)
    whole = np.floor(y)
    return np.copysign(whole + (y - whole >= 0.5), x)


def steepest(dem, dr, dc, steps, cell_size, down=False, start=0.0, scale=1.0):
    """Per cell, the running maximum of atan(rise / d) * scale along the line
    (dr, dc), starting at `start`; NaN where the DEM is NaN."""
    rows, cols = dem.shape
    r, c = np.mgrid[0:rows, 0:cols].astype(np.float64)
    best = np.full(dem.shape, start)
    alive = ~np.isnan(dem)
    k = 0
    while alive.any() and k < steps:
        k += 1
        off_r, off_c = dr * float(k), dc * float(k)
        vr, vc = nearest(off_r + r), nearest(off_c + c)
        with np.errstate(invalid="ignore"):
            alive &= (vr >= 0) & (vr < rows) & (vc >= 0) & (vc < cols)
        z = np.full(dem.shape, np.nan)
        z[alive] = dem[vr[alive].astype(int), vc[alive].astype(int)]
        alive &= ~np.isnan(z)
        d = math.sqrt(off_r * off_r + off_c * off_c) * abs(cell_size)
        if d < EPS:
            continue
        with np.errstate(invalid="ignore", over="ignore"):
            rise = (dem - z) if down else (z - dem)
            angle = np.full(dem.shape, np.nan)
            angle[alive] = scalar_map(math.atan, rise[alive] / d) * scale
            better = alive & (angle > best)
        best[better] = angle[better]
    best[np.isnan(dem)] = np.nan
    return best


def table(n):
    return [(math.cos((k * TWO_PI) / n), math.sin((k * TWO_PI) / n)) for k in range(n)]


def compass(azimuth):
    return -math.cos(azimuth), math.sin(azimuth)


def horizon_reference(dem, cell_size=1.0, direction_degrees=0.0, max_distance=100):
    return steepest(dem, *compass(direction_degrees * RAD), max_distance, cell_size)


def svf_reference(dem, cell_size=1.0, directions=16, radius=10):
    total = np.zeros(dem.shape)
    for dr, dc in table(directions):
        s = scalar_map(math.sin, np.maximum(steepest(dem, dr, dc, radius, cell_size), 0.0))
        total = total + s * s
    return 1.0 - total / directions


def openness_reference(dem, cell_size=1.0, directions=8, radius=10, down=False):
    total = np.zeros(dem.shape)
    for dr, dc in table(directions):
        total = total + (HALF_PI - np.maximum(steepest(dem, dr, dc, radius, cell_size, down), 0.0)) * DEG
    return total / directions


def wind_reference(dem, cell_size=1.0, directions=8, max_distance=30):
    total = np.zeros(dem.shape)
    for k in range(directions):
        azimuth = (k * 360.0) / directions
        # Each angle in degrees before it is compared, as the index is defined.
        best = steepest(dem, *compass(azimuth * RAD), max_distance, cell_size, start=-np.inf, scale=DEG)
        total = total + np.where(best == -np.inf, 0.0, best)
    return total


REFERENCES = {
    "horizon_angle_map_compute": horizon_reference,
    "sky_view_factor_compute": svf_reference,
    "openness_positive": openness_reference,
    "openness_negative": lambda dem, *a, **kw: openness_reference(dem, *a, **kw, down=True),
    "wind_exposure_compute": wind_reference,
}


def rough_terrain(rng, shape, nan_fraction=0.03, relief=50.0):
    """Fractal-like relief with plateaus, a cliff, repeated values and NaN cells."""
    dem = rng.normal(0, relief, shape).cumsum(axis=0) + rng.normal(0, relief / 3, shape).cumsum(axis=1)
    dem = np.round(dem, 1)  # many exactly equal differences
    dem[2:6, 3:11] = dem[4, 7]  # plateau
    dem[:, shape[1] // 2:] += 1000.0  # cliff
    dem[rng.random(shape) < nan_fraction] = np.nan
    return dem


def call(name, dem, **kwargs):
    return getattr(velmora, name)(dem, **kwargs)


# Each function with cases of (cell_size, its direction/steps arguments):
# radii from one step to past the grid's edge, direction counts that put
# positions on exact halves (6, 12) or not, and a negative cell size.
CASES = [
    ("horizon_angle_map_compute", dict(cell_size=1.0, direction_degrees=0.0, max_distance=3)),
    ("horizon_angle_map_compute", dict(cell_size=2.5, direction_degrees=30.0, max_distance=100)),
    ("horizon_angle_map_compute", dict(cell_size=-30.0, direction_degrees=247.3, max_distance=7)),
    ("horizon_angle_map_compute", dict(cell_size=1.0, direction_degrees=-45.0, max_distance=1)),
    ("sky_view_factor_compute", dict(cell_size=1.0, directions=16, radius=10)),
    ("sky_view_factor_compute", dict(cell_size=3.0, directions=12, radius=4)),
    ("sky_view_factor_compute", dict(cell_size=0.5, directions=5, radius=60)),
    ("openness_positive", dict(cell_size=1.0, directions=8, radius=10)),
    ("openness_positive", dict(cell_size=-2.0, directions=6, radius=3)),
    ("openness_negative", dict(cell_size=1.0, directions=8, radius=10)),
    ("openness_negative", dict(cell_size=10.0, directions=3, radius=25)),
    ("wind_exposure_compute", dict(cell_size=1.0, directions=8, max_distance=30)),
    ("wind_exposure_compute", dict(cell_size=4.0, directions=12, max_distance=2)),
    ("wind_exposure_compute", dict(cell_size=1.0, directions=1, max_distance=5)),
]


@pytest.mark.parametrize("name, kwargs", CASES)
def test_matches_direct_scan_bit_for_bit(rng, name, kwargs):
    dem = rough_terrain(rng, (19, 27))
    np.testing.assert_array_equal(call(name, dem, **kwargs), REFERENCES[name](dem, **kwargs))


@pytest.mark.parametrize("name", REFERENCES)
def test_matches_direct_scan_on_a_wide_grid(rng, name):
    # Wide enough for several parallel pieces and the widest vector blocks;
    # relief from gentle to steep, so that the steepest angles are close
    # together in many cells.
    dem = rough_terrain(rng, (40, 1031), nan_fraction=0.01, relief=3.0)
    dem[:, :300] = np.round(dem[:, :300] * 1e-3, 4)
    kwargs = {"horizon_angle_map_compute": dict(direction_degrees=123.0, max_distance=9),
              "wind_exposure_compute": dict(directions=4, max_distance=6)}.get(name, dict(directions=4, radius=6))
    np.testing.assert_array_equal(call(name, dem, cell_size=2.0, **kwargs), REFERENCES[name](dem, 2.0, **kwargs))


@pytest.mark.parametrize("name", REFERENCES)
def test_extreme_elevations_match_direct_scan(rng, name):
    # Infinite, huge and subnormal elevations: infinite rises, NaN angles
    # (inf - inf) that never count, quotients at the ends of the double range;
    # cell sizes that skip every step (0) or give no angle (NaN).
    dem = rough_terrain(rng, (13, 17))
    dem.flat[rng.choice(dem.size, 24, replace=False)] = [np.inf, -np.inf, 1e308, -1e308, 5e-324, -2e-310, 1e-300,
                                                          0.0, -0.0, 1e200, np.inf, -np.inf] * 2
    kwargs = {"horizon_angle_map_compute": dict(direction_degrees=300.0, max_distance=6),
              "wind_exposure_compute": dict(directions=6, max_distance=6)}.get(name, dict(directions=6, radius=6))
    for cell_size in (1.0, 1e-300, 1e300, 0.0, np.inf, np.nan):
        np.testing.assert_array_equal(call(name, dem, cell_size=cell_size, **kwargs),
                                      REFERENCES[name](dem, cell_size, **kwargs))


FLAT_AND_SINGLE = {
    "horizon_angle_map_compute": 0.0,
    "sky_view_factor_compute": 1.0,
    "openness_positive": 90.0,
    "openness_negative": 90.0,
    "wind_exposure_compute": 0.0,
}


@pytest.mark.parametrize("name, value", FLAT_AND_SINGLE.items())
@pytest.mark.parametrize("shape", [(1, 1), (9, 13)])
def test_flat_ground_and_a_single_cell(name, value, shape):
    dem = np.full(shape, 812.5)
    out = call(name, dem)
    assert out.shape == shape and out.dtype == np.float64
    assert np.all(out == value)


@pytest.mark.parametrize("name", REFERENCES)
@pytest.mark.parametrize("shape", [(0, 0), (0, 4), (3, 0)])
def test_empty_grids(name, shape):
    assert call(name, np.zeros(shape)).shape == shape


def test_higher_cell_to_the_north_sets_the_horizon():
    dem = np.zeros((5, 5))
    dem[1, 2] = 1.0
    out = velmora.horizon_angle_map_compute(dem, direction_degrees=0.0)
    assert out[2, 2] == 0.7853981633974483
    assert out[1, 2] == 0.0 and out[3, 2] == math.atan(1.0 / 2.0)
    # Looking south, nothing rises.
    assert np.all(velmora.horizon_angle_map_compute(dem, direction_degrees=180.0)[2:] == 0.0)


def test_pit_and_peak():
    bowl = np.add.outer(np.arange(-4.0, 5.0) ** 2, np.arange(-4.0, 5.0) ** 2)
    pos, neg = velmora.openness_positive(bowl), velmora.openness_negative(bowl)
    assert pos[4, 4] < 90.0 and neg[4, 4] == 90.0
    peak = -bowl
    assert velmora.openness_positive(peak)[4, 4] == 90.0 and velmora.openness_negative(peak)[4, 4] < 90.0
    assert velmora.sky_view_factor_compute(peak)[4, 4] == 1.0
    assert velmora.sky_view_factor_compute(bowl)[4, 4] < 1.0
    assert velmora.wind_exposure_compute(bowl)[4, 4] > 0.0 > velmora.wind_exposure_compute(peak)[4, 4]


def test_nan_cells_end_lines_and_stay_nan():
    dem = np.zeros((6, 3))
    dem[3, 1] = 1.0  # one step north of (4, 1)
    dem[0, 1] = 100.0
    full = velmora.horizon_angle_map_compute(dem, max_distance=5)
    assert full[5, 1] == math.atan(100.0 / 5.0)
    dem[2, 1] = np.nan  # two steps north of (4, 1): the line stops after one step
    out = velmora.horizon_angle_map_compute(dem, max_distance=5)
    assert out[4, 1] == math.atan(1.0) and out[5, 1] == math.atan(1.0 / 2.0)
    assert np.isnan(out[2, 1]) and out[1, 1] == math.atan(100.0)
    for name in REFERENCES:
        assert np.isnan(call(name, dem)[2, 1])


@pytest.mark.parametrize(
    "name, kwargs, message",
    [
        ("horizon_angle_map_compute", dict(max_distance=0), "Algorithm error: Radius must be > 0"),
        ("horizon_angle_map_compute", dict(max_distance=0, direction_degrees=math.nan),
         "Algorithm error: Radius must be > 0"),
        ("sky_view_factor_compute", dict(radius=0), "Algorithm error: Radius and directions must be > 0"),
        ("sky_view_factor_compute", dict(directions=0), "Algorithm error: Radius and directions must be > 0"),
        ("openness_positive", dict(radius=0, directions=2**64 - 1),
         "Algorithm error: Radius and directions must be > 0"),
        ("openness_negative", dict(directions=0, radius=0), "Algorithm error: Radius and directions must be > 0"),
        ("wind_exposure_compute", dict(directions=0), "Algorithm error: No directions selected for wind exposure"),
        ("wind_exposure_compute", dict(directions=0, max_distance=0), "Algorithm error: Radius must be > 0"),
        ("wind_exposure_compute", dict(directions=2**64 - 1, max_distance=0), "Algorithm error: Radius must be > 0"),
        ("sky_view_factor_compute", dict(directions=MAX_DIRECTIONS + 1),
         "Invalid parameter: directions = 65537 (at most 65536 directions are supported)"),
        ("openness_negative", dict(directions=2**64 - 1),
         "Invalid parameter: directions = 18446744073709551615 (at most 65536 directions are supported)"),
        ("wind_exposure_compute", dict(directions=2**63),
         "Invalid parameter: directions = 9223372036854775808 (at most 65536 directions are supported)"),
    ],
)
def test_validation_errors_in_order(name, kwargs, message):
    with pytest.raises(ValueError) as err:
        call(name, np.zeros((4, 4)), **kwargs)
    assert str(err.value) == message


def test_arguments_are_converted_before_validation():
    with pytest.raises(OverflowError):
        velmora.sky_view_factor_compute(np.zeros((3, 3)), radius=-1)
    with pytest.raises(TypeError):
        velmora.wind_exposure_compute(np.zeros((3, 3)), directions=2.0)


def test_signatures_and_docstrings():
    import inspect

    expected = {
        "horizon_angle_map_compute": ("(dem, cell_size=1.0, direction_degrees=0.0, max_distance=100)",
                                      "Compute horizon angle map for a single azimuth direction."),
        "sky_view_factor_compute": ("(dem, cell_size=1.0, directions=16, radius=10)", "Compute sky view factor."),
        "openness_positive": ("(dem, cell_size=1.0, directions=8, radius=10)",
                              "Compute positive openness (above-horizon visibility)."),
        "openness_negative": ("(dem, cell_size=1.0, directions=8, radius=10)",
                              "Compute negative openness (below-horizon enclosure)."),
        "wind_exposure_compute": ("(dem, cell_size=1.0, directions=8, max_distance=30)",
                                  "Compute wind exposure (Topex index)."),
    }
    for name, (signature, doc) in expected.items():
        fn = getattr(velmora, name)
        assert str(inspect.signature(fn)) == signature and fn.__doc__ == doc


def test_most_directions_allowed_still_run():
    # The lower cell sees the higher one, 1 unit up and 1 unit away, along
    # the directions whose first step rounds onto it.
    dem = np.array([[0.0], [1.0]])
    n = MAX_DIRECTIONS
    s = math.sin(math.atan(1.0))
    total, seen = 0.0, 0
    for dr, dc in table(n):
        onto = nearest(dr) == 1.0 and nearest(dc) == 0.0
        total += s * s if onto else 0.0
        seen += onto
    assert 0 < seen < n
    out = velmora.sky_view_factor_compute(dem, directions=n, radius=1)
    np.testing.assert_array_equal(out, [[1.0 - total / n], [1.0]])


@pytest.mark.parametrize("direction", [math.nan, math.inf, -math.inf])
def test_non_finite_direction_sees_no_horizon(rng, direction):
    # The step is NaN: the first position is off the grid, so every line
    # stops at once, as one leaving the grid does.
    dem = rough_terrain(rng, (12, 15))
    out = velmora.horizon_angle_map_compute(dem, direction_degrees=direction, max_distance=2**64 - 1)
    np.testing.assert_array_equal(out, np.where(np.isnan(dem), np.nan, 0.0))


@pytest.mark.parametrize("name", REFERENCES)
def test_huge_radius_costs_what_the_grid_allows(rng, name):
    dem = rough_terrain(rng, (15, 22))
    key = "max_distance" if name in ("horizon_angle_map_compute", "wind_exposure_compute") else "radius"
    start = time.process_time()
    huge = call(name, dem, **{key: 2**64 - 1})
    assert time.process_time() - start < 5.0
    # No line on this grid outlasts rows + cols steps.
    np.testing.assert_array_equal(huge, call(name, dem, **{key: 37}))
    np.testing.assert_array_equal(huge, REFERENCES[name](dem, **{key: 2**64 - 1}))


def test_cell_size_scales_only_the_distances(rng):
    dem = rough_terrain(rng, (14, 17), nan_fraction=0.0)
    # Elevations and cell size scaled alike (by a power of two, exactly) give
    # the same angles.
    np.testing.assert_array_equal(velmora.sky_view_factor_compute(dem * 4.0, 4.0),
                                  velmora.sky_view_factor_compute(dem, 1.0))
    np.testing.assert_array_equal(velmora.openness_positive(dem, -3.0), velmora.openness_positive(dem, 3.0))


def test_compiled_checks(tmp_path):
    # Wind directions and sectors that Python cannot set, and the row kernels
    # against the per-step scan on every instruction-set variant.
    run_checks(tmp_path, "horizon_checks.cpp", "terrain/horizon.cpp", isa_caps=[None, "avx2", "baseline"])


def test_a_diagonal_line_reaches_across_the_whole_grid():
    # From (0, 0) toward the south-east the far corner is 19 diagonal steps
    # away, more than the grid's side in cells.
    dem = np.zeros((20, 20))
    dem[19, 19] = 1000.0
    assert velmora.horizon_angle_map_compute(dem, 1.0, 135.0, 100)[0, 0] == math.atan(1000.0 / 27.0)
