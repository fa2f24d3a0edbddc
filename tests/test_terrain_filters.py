"""Terrain composites and filters: landform classes, accumulation zones,
Gaussian and feature-preserving smoothing, slope uncertainty, the log
transform and contour rasters, each against an independent NumPy computation
of its definition."""
import inspect
import math

import numpy as np
import pytest

import velmora
from conftest import ISA_CAPS, run_checks, scalar_map, window_letters

RAD = 0.017453292519943295


def rough_dem(rng, shape, nan_fraction=0.0):
    """Rolling relief with noise and, optionally, scattered NaN cells."""
    r, c = np.mgrid[0:shape[0], 0:shape[1]].astype(np.float64)
    dem = 300.0 + 40.0 * np.sin(r / 9.0 + np.sin(c / 13.0)) + 25.0 * np.cos(c / 7.0 - r / 17.0)
    dem += rng.normal(0.0, 2.0, shape)
    dem[rng.random(shape) < nan_fraction] = np.nan
    return dem


def interior(a):
    return a[1:-1, 1:-1]


# --- landform classes -------------------------------------------------------------


def sequential_standardisation(values):
    """Grid-wide mean and population deviation from sums taken one cell after
    another in row-major order (cumsum is sequential, unlike np.sum)."""
    v = values[~np.isnan(values)]
    if v.size == 0:
        return 0.0, 0.0
    n = float(v.size)
    mean = np.cumsum(v)[-1] / n
    variance = np.cumsum(v * v)[-1] / n - mean * mean
    return mean, (math.sqrt(variance) if variance > 0.0 else 0.0)


def standardised(values, mean, deviation):
    return (values - mean) / deviation if deviation > 1e-10 else np.zeros_like(values)


def landform_reference(dem, cell_size, t=1.0, slope_threshold=6.0):
    fine, coarse = velmora.tpi_compute(dem, cell_size, 3), velmora.tpi_compute(dem, cell_size, 10)
    slope = velmora.slope(dem, cell_size)
    zs = standardised(fine, *sequential_standardisation(fine))
    zl = standardised(coarse, *sequential_standardisation(coarse))
    band = lambda z: np.where(z > t, 0, np.where(z < -t, 2, 1))
    bs, bl, steep = band(zs), band(zl), slope >= slope_threshold
    middle = np.select([bl == 0, bl == 1], [np.where(steep, 4.0, 5.0), np.where(steep, 7.0, 6.0)], 8.0)
    out = np.where(bs == 1, middle, np.where(bs == 0, 1.0, 9.0) + bl)
    return np.where(np.isnan(fine) | np.isnan(coarse) | np.isnan(slope), np.nan, out)


@pytest.mark.parametrize("shape, nan_fraction, cell_size", [((300, 517), 0.0, 10.0), ((97, 1031), 0.01, 2.0),
                                                            ((61, 45), 0.05, 30.0)])
def test_landform_classes_match_reference(rng, shape, nan_fraction, cell_size):
    dem = rough_dem(rng, shape, nan_fraction)
    out = velmora.landform_classification_compute(dem, cell_size)
    np.testing.assert_array_equal(out, landform_reference(dem, cell_size))
    assert set(np.unique(out[~np.isnan(out)])) >= {1.0, 6.0, 7.0, 11.0}
    assert np.all(np.isnan(out[:10])) and np.all(np.isnan(out[:, -10:]))


def test_landform_classes_of_planes_pits_and_small_grids():
    r, c = np.mgrid[0:40, 0:50].astype(np.float64)
    # On a plane both indices are 0 up to rounding: gentle or steep middle ground.
    for plane, expected in [(0.05 * c + 0.02 * r, 6.0), (0.5 * c + 0.2 * r, 7.0)]:
        out = velmora.landform_classification_compute(plane)
        assert set(np.unique(out[~np.isnan(out)])) == {expected}
    # A pit lies lower than its surroundings at both scales.
    dem = np.zeros((31, 31))
    dem[15, 15] = -50.0
    out = velmora.landform_classification_compute(dem)
    np.testing.assert_array_equal(out, landform_reference(dem, 1.0))
    assert out[15, 15] == 11.0
    # On a checkerboard of +-1 both indices are exactly +-1 at every cell with
    # equally many of each, so both standardise to exactly +-1 = +-t: the
    # middle band, flat ground.
    board = np.where(np.add.outer(np.arange(40), np.arange(40)) % 2 == 0, 1.0, -1.0)
    out = velmora.landform_classification_compute(board)
    assert set(np.unique(out[~np.isnan(out)])) == {6.0}
    # Below 21 x 21 no cell lies outside the coarse index's frame.
    assert np.all(np.isnan(velmora.landform_classification_compute(np.ones((20, 40)) * np.arange(40.0))))


# --- accumulation zones -------------------------------------------------------------


def zones_reference(dem, cell_size):
    kp = velmora.curvature_compute(dem, cell_size, "plan")
    kv = velmora.curvature_compute(dem, cell_size, "profile")
    out = np.where(kp < 0, np.where(kv < 0, 1.0, 2.0), np.where(kv < 0, 3.0, 4.0))
    return np.where(np.isnan(kp) | np.isnan(kv), np.nan, out)


@pytest.mark.parametrize("shape, nan_fraction", [((300, 517), 0.0), ((97, 1031), 0.01)])
def test_accumulation_zones_match_reference(rng, shape, nan_fraction):
    dem = rough_dem(rng, shape, nan_fraction)
    out = velmora.accumulation_zones_compute(dem, 5.0)
    np.testing.assert_array_equal(out, zones_reference(dem, 5.0))
    assert set(np.unique(out[~np.isnan(out)])) == {1.0, 2.0, 3.0, 4.0}


def test_accumulation_zones_of_a_bowl_and_a_flat():
    r, c = np.mgrid[-10:11, -10:11].astype(np.float64)
    bowl = velmora.accumulation_zones_compute(r * r + c * c)
    assert bowl[10, 10] == 4.0  # the lowest cell has no slope direction: both curvatures 0
    assert bowl[5, 7] == 1.0 and bowl[15, 12] == 1.0
    flat = velmora.accumulation_zones_compute(np.full((5, 5), 7.0))
    assert np.all(interior(flat) == 4.0) and np.all(np.isnan(flat[0]))


# --- Gaussian smoothing -------------------------------------------------------------


def gaussian_reference(dem, sigma):
    radius = max(math.ceil(3.0 * sigma), 1) if sigma == sigma and sigma > 0 else 1
    s = sigma if (sigma > 0 or sigma != sigma) else radius * 0.5
    weights = [math.exp(-((k - radius) * (k - radius)) / ((s * 2.0) * s)) for k in range(2 * radius + 1)]

    def one_pass(grid, axis):
        total = np.zeros_like(grid)
        weight = np.zeros_like(grid)
        n = grid.shape[axis]
        for k, w in enumerate(weights):
            d = k - radius
            if abs(d) >= n:
                continue
            src = np.full_like(grid, np.nan)
            if axis == 1:
                src[:, max(0, -d):n - max(0, d)] = grid[:, max(0, d):n - max(0, -d)]
            else:
                src[max(0, -d):n - max(0, d)] = grid[max(0, d):n - max(0, -d)]
            present = ~np.isnan(src)
            total = np.where(present, total + w * np.where(present, src, 0.0), total)
            weight = np.where(present, weight + w, weight)
        with np.errstate(all="ignore"):
            out = np.where(weight > 0, total / weight, np.nan)
        return np.where(np.isnan(grid), np.nan, out)

    return one_pass(one_pass(dem, 1), 0)


@pytest.mark.parametrize("shape, nan_fraction, sigma", [((300, 517), 0.0, 2.0), ((97, 1031), 0.02, 1.0),
                                                        ((40, 23), 0.1, 0.2), ((40, 23), 0.0, 4.5),
                                                        ((15, 9), 0.05, 0.0), ((15, 9), 0.0, -3.0)])
def test_gaussian_smoothing_matches_reference(rng, shape, nan_fraction, sigma):
    dem = rough_dem(rng, shape, nan_fraction)
    out = velmora.gaussian_smoothing_compute(dem, 30.0, sigma)
    np.testing.assert_array_equal(out, gaussian_reference(dem, sigma))
    np.testing.assert_array_equal(np.isnan(out), np.isnan(dem))


def test_gaussian_smoothing_keeps_constant_ground_and_does_not_spread_gaps():
    dem = np.full((9, 12), 42.5)
    dem[4, 5] = np.nan
    out = velmora.gaussian_smoothing_compute(dem, 1.0, 1.5)
    # (sum of w * z) / (sum of w) is z up to one rounding of each sum.
    assert np.isnan(out[4, 5]) and np.allclose(out[~np.isnan(dem)], 42.5, rtol=1e-14, atol=0.0)


@pytest.mark.parametrize("sigma", [1e20, math.inf, 1e5, 2.0 ** 70])
def test_gaussian_smoothing_of_huge_sigma_reaches_only_the_grid(rng, sigma):
    # Taps beyond the grid are never computed: the call returns at once with
    # every weight within the grid about 1, so each cell nears the grid's mean.
    dem = rough_dem(rng, (30, 41))
    out = velmora.gaussian_smoothing_compute(dem, 1.0, sigma)
    assert out.shape == dem.shape and np.all(np.isfinite(out))
    assert np.allclose(out, dem.mean(), atol=1e-6 * abs(dem.mean()))


@pytest.mark.parametrize("sigma", [1e-170, 5e-324, 1e-300])
def test_gaussian_smoothing_of_vanishing_sigma_gives_the_input(rng, sigma):
    dem = rough_dem(rng, (20, 25), 0.05)
    np.testing.assert_array_equal(velmora.gaussian_smoothing_compute(dem, 1.0, sigma), dem)


def test_gaussian_smoothing_of_nan_sigma_and_empty_grids():
    assert np.all(np.isnan(velmora.gaussian_smoothing_compute(np.ones((6, 7)), 1.0, math.nan)))
    for shape in [(0, 0), (0, 5), (5, 0), (1, 1)]:
        assert velmora.gaussian_smoothing_compute(np.ones(shape), 1.0, 2.0).shape == shape


# --- feature-preserving smoothing -----------------------------------------------------


def normals_reference(z, spacing):
    """Unit normals of every cell, (0, 0, 1) on the frame, as three grids."""
    nx, ny, nz = np.zeros_like(z), np.zeros_like(z), np.ones_like(z)
    with np.errstate(all="ignore"):
        p = (z[1:-1, 2:] - z[1:-1, :-2]) / (spacing + spacing)
        q = (z[2:, 1:-1] - z[:-2, 1:-1]) / (spacing + spacing)
        m = np.sqrt((q * q + p * p) + 1.0)
        interior(nx)[:], interior(ny)[:], interior(nz)[:] = -p / m, -q / m, 1.0 / m
    return nx, ny, nz


def shifted(a, dr, dc, fill=np.nan):
    """out[r, c] = a[r + dr, c + dc], `fill` outside."""
    out = np.full_like(a, fill)
    rows, cols = a.shape
    out[max(0, -dr):rows - max(0, dr), max(0, -dc):cols - max(0, dc)] = \
        a[max(0, dr):rows - max(0, -dr), max(0, dc):cols - max(0, -dc)]
    return out


def feature_preserving_reference(dem, spacing, iterations, threshold, radius=2):
    rows, cols = dem.shape
    t = threshold * RAD
    rho = float(radius)
    z = dem.copy()
    for _ in range(iterations):
        nx, ny, nz = normals_reference(z, spacing)
        sx, sy, sz, sw = (np.zeros_like(z) for _ in range(4))
        r_idx, c_idx = np.mgrid[0:rows, 0:cols]
        with np.errstate(all="ignore"):
            for dr in range(-radius, radius + 1):
                for dc in range(-radius, radius + 1):
                    vn = shifted(z, dr, dc)
                    inside = (r_idx + dr >= 1) & (r_idx + dr <= rows - 2) & (c_idx + dc >= 1) & (c_idx + dc <= cols - 2)
                    mx, my, mz = shifted(nx, dr, dc), shifted(ny, dr, dc), shifted(nz, dr, dc)
                    dot = nz * mz + (nx * mx + ny * my)
                    dot = np.where(dot < -1.0, -1.0, np.where(dot > 1.0, 1.0, dot))
                    theta = scalar_map(math.acos, dot)
                    take = inside & ~np.isnan(vn) & ~(theta > t)
                    w = scalar_map(math.exp, -(theta * theta) / ((t + t) * t)) * \
                        math.exp(-(dr * dr + dc * dc) / ((rho + rho) * rho))
                    sx = np.where(take, sx + w * mx, sx)
                    sy = np.where(take, sy + w * my, sy)
                    sz = np.where(take, sz + w * mz, sz)
                    sw = np.where(take, sw + w, sw)
            norm = np.sqrt((sx * sx + sy * sy) + sz * sz)
            good = (sw > 0.0) & (norm > 2.220446049250313e-16)
            ux, uy, uz = (np.where(good, s / norm, n) for s, n in ((sx, nx), (sy, ny), (sz, nz)))
            total, count = np.zeros_like(z), np.zeros_like(z)
            for dr in (-1, 0, 1):
                for dc in (-1, 0, 1):
                    if dr == 0 and dc == 0:
                        continue
                    v = shifted(z, dr, dc)
                    term = ((dc * spacing) * ux + (dr * spacing) * uy) + (v - z) * uz
                    total = np.where(np.isnan(v), total, total + term)
                    count = np.where(np.isnan(v), count, count + 1.0)
            moved = np.where(count > 0, z + total / count, z)
        keep = np.zeros_like(z, dtype=bool)
        keep[0], keep[-1], keep[:, 0], keep[:, -1] = True, True, True, True
        direct_nan = np.isnan(shifted(z, -1, 0, 0.0)) | np.isnan(shifted(z, 1, 0, 0.0)) | \
            np.isnan(shifted(z, 0, -1, 0.0)) | np.isnan(shifted(z, 0, 1, 0.0))
        keep |= np.isnan(z) | direct_nan
        z = np.where(keep, z, moved)
    return z


@pytest.mark.parametrize("shape, nan_fraction, spacing, iterations, threshold",
                         [((120, 160), 0.0, 10.0, 3, 15.0), ((90, 70), 0.02, 2.0, 2, 25.0),
                          ((23, 31), 0.0, 1.0, 1, 60.0), ((140, 1100), 0.01, 10.0, 2, 15.0)])
def test_feature_preserving_smoothing_matches_reference(rng, shape, nan_fraction, spacing, iterations, threshold):
    dem = rough_dem(rng, shape, nan_fraction)
    out = velmora.feature_preserving_smoothing_compute(dem, spacing, iterations, threshold)
    np.testing.assert_array_equal(out, feature_preserving_reference(dem, spacing, iterations, threshold))
    assert not np.array_equal(out, dem)
    for edge in (np.s_[0], np.s_[-1], np.s_[:, 0], np.s_[:, -1]):
        np.testing.assert_array_equal(out[edge], dem[edge])


def test_smoothing_checks_for_every_instruction_set(tmp_path):
    # Other radii of the feature-preserving filter (windows that keep the
    # weights of their pairs and wider ones that do not) against a direct
    # evaluation, Gaussian radii past the grid, and the refusals.
    run_checks(tmp_path, "smoothing_checks.cpp", "terrain/smoothing.cpp", isa_caps=ISA_CAPS)


def test_feature_preserving_smoothing_keeps_gaps_from_growing(rng):
    # A cell next to a hole has no normal of its own: it keeps its value, so
    # the hole stays as it was however many iterations run.
    dem = rough_dem(rng, (30, 30))
    dem[10:13, 14:17] = np.nan
    out = velmora.feature_preserving_smoothing_compute(dem, 5.0, 6)
    np.testing.assert_array_equal(np.isnan(out), np.isnan(dem))
    assert out[9, 15] == dem[9, 15] and out[13, 14] == dem[13, 14] and out[11, 13] == dem[11, 13]
    assert out[5, 5] != dem[5, 5]


def test_feature_preserving_smoothing_keeps_planes_and_sharp_ridges():
    r, c = np.mgrid[0:25, 0:30].astype(np.float64)
    plane = 0.7 * c + 0.2 * r + 5.0
    assert np.allclose(velmora.feature_preserving_smoothing_compute(plane, 1.0, 5), plane, rtol=0, atol=1e-12)
    # Two flanks 90 degrees apart: normals across the crest are left out of
    # each other's sums, so the flanks stay planes and only the crest cells
    # (whose central differences straddle both flanks) are worn down.
    ridge = -np.abs(c - 15.0)
    moved = np.abs(velmora.feature_preserving_smoothing_compute(ridge, 1.0, 3, 15.0) - ridge)
    assert np.all(moved[:, np.abs(c[0] - 15.0) > 3] < 1e-12) and moved[12, 15] > 0.5
    np.testing.assert_array_equal(velmora.feature_preserving_smoothing_compute(np.full((8, 9), 3.25), 1.0, 4),
                                  np.full((8, 9), 3.25))


@pytest.mark.parametrize("shape", [(0, 0), (0, 4), (5, 0), (1, 1), (2, 9), (3, 3), (3, 40), (40, 3), (4, 4), (5, 5)])
def test_feature_preserving_smoothing_of_small_and_narrow_grids(rng, shape):
    # Windows wider than the grid reach only what it holds.
    dem = rough_dem(rng, shape) if min(shape) else np.ones(shape)
    out = velmora.feature_preserving_smoothing_compute(dem, 1.0, 2)
    np.testing.assert_array_equal(out, feature_preserving_reference(dem, 1.0, 2, 15.0) if min(shape) >= 3 else dem)


def test_feature_preserving_smoothing_stops_when_nothing_changes():
    # A constant grid is a fixed point: 2**64 - 1 iterations return at once.
    dem = np.full((50, 60), 12.0)
    np.testing.assert_array_equal(velmora.feature_preserving_smoothing_compute(dem, 1.0, 2**64 - 1), dem)


# --- slope uncertainty ---------------------------------------------------------------


def uncertainty_reference(dem, h, rmse):
    variance = rmse * rmse
    w = window_letters(dem)
    a, b, c, d, e, f, g, hh, i = (w[k] for k in "abcdefghi")
    p = ((c + f + i) - a - d - g) / (h * 6.0)
    q = ((a + b + c) - g - hh - i) / (h * 6.0)
    l1 = 1.0 / (6.0 * h)
    dp = [-l1, 0.0, l1, -l1, 0.0, l1, -l1, 0.0, l1]
    dq = [l1, l1, l1, 0.0, 0.0, 0.0, -l1, -l1, -l1]
    with np.errstate(all="ignore"):
        G = p * p + q * q
        ds = np.sqrt(G) * (1.0 + G)
        gp, gq = p / ds, q / ds
        total = np.zeros_like(p)
        for j in range(9):
            term = gp * dp[j] + gq * dq[j]
            total = total + term * term
        sloped = np.sqrt(variance * total)
        flat = math.atan(math.sqrt((variance * 2.0) / (9.0 * (h * h))))
        value = np.where(G < 1e-30, flat, sloped)
    out = np.full(dem.shape, np.nan)
    complete = ~np.any(np.isnan(np.stack(list(w.values()))), axis=0)
    interior(out)[complete] = value[complete]
    return out


@pytest.mark.parametrize("shape, nan_fraction, h, rmse", [((300, 517), 0.0, 10.0, 1.0), ((97, 1031), 0.01, 2.0, 0.3),
                                                          ((40, 23), 0.05, 30.0, 7.5)])
def test_slope_uncertainty_matches_reference(rng, shape, nan_fraction, h, rmse):
    dem = rough_dem(rng, shape, nan_fraction)
    dem[5:9, 5:12] = 250.0  # flat ground: no slope direction
    out = velmora.uncertainty_slope(dem, h, rmse)
    np.testing.assert_array_equal(out, uncertainty_reference(dem, h, rmse))


def test_slope_uncertainty_of_planes():
    flat = velmora.uncertainty_slope(np.full((5, 6), 3.0))
    assert np.all(interior(flat) == math.atan(math.sqrt(2.0 / 9.0)))
    assert abs(interior(flat)[0, 0] - 0.4405) < 1e-4 and np.all(np.isnan(flat[0]))
    r, c = np.mgrid[0:6, 0:7].astype(np.float64)
    p, q = 0.3, -0.2  # rises east and north (rows run south)
    plane = p * c + q * -r
    out = velmora.uncertainty_slope(plane, 1.0, 2.0)
    closed = 2.0 / (math.sqrt(6.0) * 1.0 * (1.0 + p * p + q * q))
    np.testing.assert_allclose(interior(out), closed, rtol=1e-13)
    np.testing.assert_allclose(velmora.uncertainty_slope(plane, 1.0, 4.0), 2.0 * out, rtol=1e-13)


@pytest.mark.parametrize("rmse", [0.0, -1.0, -math.inf])
def test_slope_uncertainty_refuses_non_positive_errors(rmse):
    with pytest.raises(ValueError, match="^Algorithm error: DEM RMSE must be > 0$"):
        velmora.uncertainty_slope(np.ones((4, 4)), 1.0, rmse)
    assert np.all(np.isnan(velmora.uncertainty_slope(np.ones((4, 4)), 1.0, math.nan)))


def test_uncertainty_checks(tmp_path):
    # The five rasters of the full propagation, which only C++ can reach.
    run_checks(tmp_path, "uncertainty_checks.cpp", "terrain/uncertainty.cpp", "terrain/curvature.cpp")


# --- log transform and contours --------------------------------------------------------


def test_log_transform_of_signed_values(rng):
    x = np.array([[0.0, -0.0, 1.0, -1.0, np.nan, math.e - 1.0, 1e-17, -1e-17, np.inf, -np.inf, 1e308]])
    out = velmora.log_transform_compute(x)
    assert out[0, 2] == 0.6931471805599453 and out[0, 3] == -0.6931471805599453 and np.isnan(out[0, 4])
    assert abs(out[0, 5] - 1.0) < 1e-15 and out[0, 8] == np.inf and out[0, 9] == -np.inf
    assert [math.copysign(1.0, v) for v in out[0, [0, 1, 6, 7]]] == [1.0, -1.0, 1.0, -1.0]
    assert np.all(out[0, [0, 1, 6, 7]] == 0.0)
    big = rng.normal(0, 1e3, (300, 517)) ** 3
    big[rng.random(big.shape) < 0.01] = np.nan
    expected = np.copysign(1.0, big) * scalar_map(math.log, np.abs(big) + 1.0)
    np.testing.assert_array_equal(velmora.log_transform_compute(big), expected)


def contour_reference(dem, interval, base=0.0):
    out = np.full(dem.shape, np.nan)
    rows, cols = dem.shape
    with np.errstate(all="ignore"):
        def crossing(z, other):
            lo, hi = np.minimum(z, other), np.maximum(z, other)
            level = base + interval * np.ceil((lo - base) / interval)
            ok = ~np.isnan(z) & ~np.isnan(other) & (hi - lo > 1e-15) & (lo <= level) & (level <= hi)
            return np.where(ok, level, np.nan)
        east = np.full(dem.shape, np.nan)
        east[:, :-1] = crossing(dem[:, :-1], dem[:, 1:])
        south = np.full(dem.shape, np.nan)
        south[:-1] = crossing(dem[:-1], dem[1:])
    return np.where(np.isnan(east), south, east)


@pytest.mark.parametrize("shape, nan_fraction, interval", [((300, 517), 0.0, 10.0), ((97, 1031), 0.02, 2.5),
                                                           ((20, 30), 0.1, 1e-300), ((20, 30), 0.0, 1e300)])
def test_contour_lines_match_reference(rng, shape, nan_fraction, interval):
    dem = rough_dem(rng, shape, nan_fraction)
    out = velmora.contour_lines_compute(dem, 1.0, interval)
    np.testing.assert_array_equal(out, contour_reference(dem, interval))


def test_contour_lines_cases():
    assert np.all(np.isnan(velmora.contour_lines_compute(np.full((4, 4), 10.0))))
    pair = velmora.contour_lines_compute(np.array([[9.0, 11.0]]))
    assert pair[0, 0] == 10.0 and np.isnan(pair[0, 1])
    assert velmora.contour_lines_compute(np.array([[0.0, 25.0]]))[0, 0] == 0.0
    # Huge values and tiny intervals keep the level index in floating point.
    huge = velmora.contour_lines_compute(np.array([[1e300, -1e300], [5.0, np.inf]]), 1.0, 1e-300)
    assert huge.shape == (2, 2) and np.isnan(huge[1, 1])
    for interval in [0.0, -1.0]:
        with pytest.raises(ValueError, match="^Algorithm error: Contour interval must be > 0$"):
            velmora.contour_lines_compute(np.ones((3, 3)), 1.0, interval)
    assert np.all(np.isnan(velmora.contour_lines_compute(np.arange(12.0).reshape(3, 4), 1.0, math.nan)))


# --- errors, signatures and docstrings ---------------------------------------------------


def test_feature_preserving_smoothing_refuses_no_iterations():
    with pytest.raises(ValueError, match="^Algorithm error: Iterations must be > 0$"):
        velmora.feature_preserving_smoothing_compute(np.ones((5, 5)), 1.0, 0)
    with pytest.raises(OverflowError):
        velmora.feature_preserving_smoothing_compute(np.ones((5, 5)), 1.0, -1)


@pytest.mark.parametrize(
    "name, signature, description",
    [
        ("uncertainty_slope", "(dem, cell_size=1.0, dem_rmse=1.0)",
         "Compute uncertainty maps (slope RMSE) from DEM error."),
        ("landform_classification_compute", "(dem, cell_size=1.0)",
         "Compute landform classification (Weiss 2001, 11 classes)."),
        ("contour_lines_compute", "(dem, cell_size=1.0, interval=10.0)", "Generate contour lines as a raster."),
        ("feature_preserving_smoothing_compute", "(dem, cell_size=1.0, iterations=3, threshold=15.0)",
         "Feature-preserving DEM smoothing."),
        ("gaussian_smoothing_compute", "(dem, cell_size=1.0, sigma=1.0)", "Gaussian smoothing of a DEM."),
        ("log_transform_compute", "(data)", "Sign-preserving log transform: f(x) = sign(x) * ln(1 + |x|)."),
        ("accumulation_zones_compute", "(dem, cell_size=1.0)",
         "Classify terrain into accumulation/dispersion zones."),
    ],
)
def test_signatures_and_docstrings(name, signature, description):
    fn = getattr(velmora, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == description
