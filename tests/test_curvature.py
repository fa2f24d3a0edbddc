"""Curvatures of the quadratic surface fitted to the 3x3 window, shape index and
curvedness, convergence index and surface area ratio."""
import math
import time

import numpy as np
import pytest

import velmora
from conftest import horn_sums, run_checks, scalar_map, window_letters

DEG = 57.29577951308232


def grid(rows, cols, cell=1.0):
    """Coordinates x (east, along columns) and y (north, against rows) of
    every cell, centred on the middle cell."""
    r, c = np.mgrid[0:rows, 0:cols].astype(np.float64)
    return (c - (cols - 1) / 2) * cell, ((rows - 1) / 2 - r) * cell


def interior(a):
    return a[1:-1, 1:-1]


def border_values(a):
    return np.concatenate([a[0], a[-1], a[1:-1, 0], a[1:-1, -1]])


def rough_dem(rng, shape=(31, 37), nan_fraction=0.02):
    dem = rng.normal(0, 5, shape).cumsum(axis=0).cumsum(axis=1)
    dem[rng.random(shape) < nan_fraction] = np.nan
    return dem


def on_complete_windows(dem, value):
    """A full-size result holding `value` (an interior-shaped array) where the
    window holds no NaN, and NaN elsewhere."""
    out = np.full(dem.shape, np.nan)
    if min(dem.shape) < 3:
        return out
    complete = ~np.any(np.isnan(np.stack(list(window_letters(dem).values()))), axis=0)
    interior(out)[complete] = value[complete]
    return out


def evans_young(dem, d):
    w = window_letters(dem)
    a, b, c, dd, e, f, g, h, i = (w[k] for k in "abcdefghi")
    six_d, three_d2, four_d2 = d * 6.0, 3.0 * (d * d), (d * d) * 4.0
    p = ((c + f + i) - a - dd - g) / six_d
    q = ((a + b + c) - g - h - i) / six_d
    r = ((a + c + dd + f + g + i) - 2.0 * (b + e + h)) / three_d2
    t = ((a + b + c + g + h + i) - 2.0 * (dd + e + f)) / three_d2
    s = (((c + g) - a) - i) / four_d2
    return p, q, r, t, s


def zevenbergen_thorne_second(dem, d):
    w = window_letters(dem)
    d2 = d * d
    r = (w["f"] + (w["d"] - 2.0 * w["e"])) / d2
    t = (w["h"] + (w["b"] - 2.0 * w["e"])) / d2
    s = (w["g"] + ((w["c"] - w["a"]) - w["i"])) / (d2 * 4.0)
    return r, t, s


# --- curvature -----------------------------------------------------------------


def curvature_reference(dem, cell_size, ctype):
    if min(dem.shape) < 3:
        return np.full(dem.shape, np.nan)
    p, q, r, t, s = evans_young(dem, abs(cell_size))
    g = p * p + q * q
    two_pqs = ((p + p) * q) * s
    with np.errstate(divide="ignore", invalid="ignore"):
        if ctype == "general":
            value = -((1 + p * p) * t + ((1 + q * q) * r - two_pqs)) / ((2 * (1 + g)) * np.sqrt(1 + g))
        elif ctype == "profile":
            value = -(q * q * t + (two_pqs + p * p * r)) / ((g * (1 + g)) * np.sqrt(1 + g))
        else:
            value = -(p * p * t + (q * q * r - two_pqs)) / (g * np.sqrt(1 + g))
    if ctype != "general":
        value = np.where(g < 1e-20, 0.0, value)
    return on_complete_windows(dem, value)


# Small grids, and one that splits into several parallel pieces and fills the
# widest vector kernels.
SHAPES = [(31, 37), (97, 1031)]


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("ctype", ["general", "profile", "plan"])
@pytest.mark.parametrize("cell_size", [1.0, 30.0, -7.5])
def test_curvature_matches_reference_bit_for_bit(rng, ctype, cell_size, shape):
    dem = rough_dem(rng, shape)
    dem[5:8, 5:8] = 3.0  # a flat patch: the guarded branch of profile and plan
    expected = curvature_reference(dem, cell_size, ctype)
    np.testing.assert_array_equal(velmora.curvature_compute(dem, cell_size, ctype), expected)


@pytest.mark.parametrize(
    "alias, meaning",
    [("tangential", "plan"), ("Profile", "general"), ("mean", "general"), ("", "general"), ("PLAN", "general")],
)
def test_curvature_type_names(rng, alias, meaning):
    dem = rough_dem(rng, nan_fraction=0)
    np.testing.assert_array_equal(velmora.curvature_compute(dem, 2.0, alias),
                                  velmora.curvature_compute(dem, 2.0, meaning))


def test_curvature_of_planes_and_paraboloids():
    x, y = grid(7, 7)
    flat = np.full((7, 7), 4.0)
    general = velmora.curvature_compute(flat)
    assert np.all(interior(general) == 0.0) and np.all(np.signbit(interior(general)))
    for ctype in ("profile", "plan"):
        out = interior(velmora.curvature_compute(flat, 1.0, ctype))
        assert np.all(out == 0.0) and not np.any(np.signbit(out))
    inclined = 2.0 * x - 0.5 * y
    for ctype in ("general", "profile", "plan"):
        assert np.all(interior(velmora.curvature_compute(inclined, 1.0, ctype)) == 0.0)
    bowl = x * x + y * y
    assert velmora.curvature_compute(bowl)[3, 3] == -2.0
    assert velmora.curvature_compute(-bowl)[3, 3] == 2.0
    assert np.all(np.isnan(border_values(velmora.curvature_compute(bowl))))


# --- advanced curvature --------------------------------------------------------

ADVANCED = [
    ("mean_h", "mean"), ("gaussian_k", "gaussian"), ("unsphericity_m", "unsphericity"),
    ("difference_e", "difference"), ("minimal_kmin", "kmin"), ("maximal_kmax", "kmax"),
    ("horizontal_kh", "kh"), ("vertical_kv", "kv"), ("horizontal_excess_khe", "khe"),
    ("vertical_excess_kve", "kve"), ("accumulation_ka", "ka"), ("ring_kr", "kr"),
    ("rotor", "rotor"), ("laplacian", "laplacian"),
]


def advanced_reference(dem, cell_size):
    """Every advanced curvature of the interior cells, by primary name."""
    p, q, r, t, s = evans_young(dem, abs(cell_size))
    g = p * p + q * q
    w = 1 + g
    w32 = w * np.sqrt(w)
    two_pqs = ((p + p) * q) * s
    flat = g < 1e-20
    with np.errstate(divide="ignore", invalid="ignore"):
        mean = -(((1 + q * q) * r - two_pqs) + (1 + p * p) * t) / (2 * w32)
        gauss = (r * t - s * s) / (w * w)
        kh = np.where(flat, 0.0, -((q * q * r - two_pqs) + p * p * t) / (g * np.sqrt(w)))
        kv = np.where(flat, 0.0, -((p * p * r + two_pqs) + q * q * t) / (g * w32))
        rotor = np.where(flat, 0.0, ((p * p - q * q) * s - (p * q) * (r - t)) / scalar_map(lambda v: v ** 1.5, g))
    e = (kv - kh) * 0.5
    excess = mean * mean - gauss
    m = np.where(excess > 0, np.sqrt(np.where(excess > 0, excess, 0.0)), 0.0)
    return {
        "mean_h": mean, "gaussian_k": gauss, "unsphericity_m": m, "difference_e": e,
        "minimal_kmin": mean - m, "maximal_kmax": mean + m, "horizontal_kh": kh, "vertical_kv": kv,
        "horizontal_excess_khe": m - e, "vertical_excess_kve": e + m, "accumulation_ka": kv * kh,
        "ring_kr": m * m - e * e, "rotor": rotor, "laplacian": r + t,
    }


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("cell_size", [1.0, -12.5])
def test_advanced_curvature_matches_reference_bit_for_bit(rng, cell_size, shape):
    dem = rough_dem(rng, shape)
    dem[5:8, 5:8] = 3.0
    expected = advanced_reference(dem, cell_size)
    for name, short in ADVANCED:
        out = velmora.advanced_curvature(dem, cell_size, name)
        np.testing.assert_array_equal(out, on_complete_windows(dem, expected[name]), err_msg=name)
        np.testing.assert_array_equal(velmora.advanced_curvature(dem, cell_size, short), out, err_msg=short)
    np.testing.assert_array_equal(velmora.advanced_curvature(dem, cell_size),
                                  velmora.advanced_curvature(dem, cell_size, "mean_h"))


def test_advanced_curvature_of_flat_ground_and_a_bowl():
    flat = np.full((5, 6), 7.0)
    for name, _ in ADVANCED:
        out = velmora.advanced_curvature(flat, 1.0, name)
        assert np.all(interior(out) == 0.0), name
        assert np.all(np.isnan(border_values(out))), name
    x, y = grid(7, 7)
    bowl = (x * x + y * y) / 2
    expected = {"mean_h": -1.0, "gaussian_k": 1.0, "unsphericity_m": 0.0, "minimal_kmin": -1.0,
                "maximal_kmax": -1.0, "laplacian": 2.0}
    for name, value in expected.items():
        assert velmora.advanced_curvature(bowl, 1.0, name)[3, 3] == value, name


@pytest.mark.parametrize("ctype", ["Mean_H", "MEAN", "mean h", "", "k\u00e4", "a\x00b"])
def test_advanced_curvature_unknown_type(ctype):
    with pytest.raises(ValueError) as info:
        velmora.advanced_curvature(np.ones((4, 4)), 1.0, ctype)
    assert info.value.args == (f"Unknown curvature type: {ctype}",)


def test_advanced_curvature_checks_the_array_before_the_type():
    with pytest.raises(TypeError, match="argument 'dem'"):
        velmora.advanced_curvature([[1.0]], 1.0, "nonsense")
    with pytest.raises(ValueError, match="^array must be contiguous C-order$"):
        velmora.advanced_curvature(np.ones((4, 4), order="F"), 1.0, "nonsense")


# --- shape index and curvedness -------------------------------------------------


def principal_reference(dem, cell_size):
    r, t, s = zevenbergen_thorne_second(dem, cell_size)
    m = (r + t) * 0.5
    d = np.sqrt(s * s + ((r - t) * 0.5) ** 2)
    return m + d, m - d


@pytest.mark.parametrize("shape", SHAPES)
def test_shape_index_and_curvedness_match_reference_bit_for_bit(rng, shape):
    dem = rough_dem(rng, shape)
    dem[5:8, 5:8] = 3.0  # planar: shape index undefined
    for cell_size in (1.0, 30.0):
        k1, k2 = principal_reference(dem, cell_size)
        with np.errstate(divide="ignore", invalid="ignore"):
            ratio = (k1 + k2) / (k1 - k2)
        si = scalar_map(math.atan, np.nan_to_num(ratio)) * 0.6366197723675814
        umbilic = np.abs(k1 - k2) < 1e-20
        si = np.where(umbilic, np.where(np.abs(k1) < 1e-20, np.nan, np.where(k1 > 0, 1.0, -1.0)), si)
        np.testing.assert_array_equal(velmora.shape_index_compute(dem, cell_size), on_complete_windows(dem, si))
        curvedness = np.sqrt((k2 * k2 + k1 * k1) * 0.5)
        np.testing.assert_array_equal(velmora.curvedness_compute(dem, cell_size),
                                      on_complete_windows(dem, curvedness))


def _surfaces():
    x, y = grid(7, 9)
    return {"bowl": x * x + y * y, "dome": -(x * x + y * y), "saddle": x * x - y * y, "ridge": -x * x,
            "valley": x * x, "tilted": 3.0 * x + y, "flat": np.zeros_like(x)}


@pytest.mark.parametrize(
    "surface, shape_index, curvedness",
    [("bowl", 1.0, 2.0), ("dome", -1.0, 2.0), ("saddle", 0.0, 2.0), ("ridge", -0.5, math.sqrt(2.0)),
     ("valley", 0.5, math.sqrt(2.0)), ("tilted", np.nan, 0.0), ("flat", np.nan, 0.0)],
)
def test_shape_index_and_curvedness_of_analytic_surfaces(surface, shape_index, curvedness):
    dem = _surfaces()[surface]
    si = velmora.shape_index_compute(dem)
    cv = velmora.curvedness_compute(dem)
    np.testing.assert_array_equal(interior(si), np.full((5, 7), shape_index))
    np.testing.assert_array_equal(interior(cv), np.full((5, 7), curvedness))
    assert np.all(np.isnan(border_values(si))) and np.all(np.isnan(border_values(cv)))
    # Both principal curvatures scale alike with the spacing.
    np.testing.assert_array_equal(velmora.shape_index_compute(dem, 2.0), si)
    np.testing.assert_array_equal(velmora.curvedness_compute(dem, 2.0), cv / 4)


# --- convergence index ------------------------------------------------------------


def convergence_reference(dem, radius):
    """Direct evaluation over every neighbour in the square, in visiting order."""
    rows, cols = dem.shape
    out = np.full(dem.shape, np.nan)
    if rows < 3 or cols < 3:
        return out
    gx, gy, _ = horn_sums(dem)
    # A neighbour's own value takes no part, only the eight cells around it.
    ring = [v for k, v in window_letters(dem).items() if k != "e"]
    complete = ~np.any(np.isnan(np.stack(ring)), axis=0)
    aspect = np.full(dem.shape, np.nan)
    for r in range(1, rows - 1):
        for c in range(1, cols - 1):
            x, y = gx[r - 1, c - 1] * 0.125, gy[r - 1, c - 1] * 0.125
            if not complete[r - 1, c - 1] or (abs(x) < 2.220446049250313e-16 and abs(y) < 2.220446049250313e-16):
                continue
            a = math.atan2(-x, y) * DEG
            aspect[r, c] = a + 360 if a < 0 else a
    for r in range(rows):
        for c in range(cols):
            if math.isnan(dem[r, c]):
                continue
            total, n = 0.0, 0
            for dr in range(-radius, radius + 1):
                for dc in range(-radius, radius + 1):
                    nr, nc = r + dr, c + dc
                    if (dr, dc) == (0, 0) or not (0 <= nr < rows and 0 <= nc < cols) or math.isnan(aspect[nr, nc]):
                        continue
                    b = math.atan2(-dc, dr) * DEG
                    b = b + 360 if b < 0 else b
                    delta = abs(aspect[nr, nc] - b)
                    total += 360 - delta if delta > 180 else delta
                    n += 1
            if n:
                out[r, c] = ((total / n) / 90 - 1) * 100
    return out


@pytest.mark.parametrize("radius, shape", [(1, (13, 11)), (2, (13, 11)), (4, (13, 11)), (2, (40, 230))])
def test_convergence_index_matches_direct_evaluation(rng, radius, shape):
    dem = rough_dem(rng, shape, nan_fraction=0.05)
    dem[3:7, 2:6] = 1.0  # flat cells never take part
    dem[9, 8] = np.inf   # an undefined aspect around it
    dem[4, 8] = np.nan   # a NaN centre: the cell is NaN, yet as a neighbour it keeps its aspect
    expected = convergence_reference(dem, radius)
    np.testing.assert_array_equal(velmora.convergence_index_compute(dem, 1.0, radius), expected)
    # The result does not depend on the cell size.
    np.testing.assert_array_equal(velmora.convergence_index_compute(dem, 25.0, radius=radius), expected)


def test_convergence_index_of_cones_and_planes():
    x, y = grid(9, 9)
    cone = -np.hypot(x, y)
    assert velmora.convergence_index_compute(cone)[4, 4] == 100.0
    assert velmora.convergence_index_compute(-cone)[4, 4] == -100.0
    # Further out the Horn aspects only approximate the radial directions.
    assert -100.0 < velmora.convergence_index_compute(-cone, radius=3)[4, 4] < -99.0
    tilted = 0.7 * x + 0.2 * y
    out = velmora.convergence_index_compute(tilted, radius=2)
    np.testing.assert_allclose(out[3:6, 3:6], 0.0, atol=1e-12)
    assert np.all(np.isfinite(out)) and abs(out[0, 0]) > 1  # edges see one-sided neighbourhoods
    assert np.all(np.isnan(velmora.convergence_index_compute(np.full((6, 6), 2.0))))


@pytest.mark.parametrize("shape", [(0, 0), (0, 4), (2, 9), (9, 2), (3, 3), (12, 5)])
def test_convergence_index_any_radius_is_quick(rng, shape):
    dem = rng.random(shape) * 10
    reach = max(1, *shape)
    expected = velmora.convergence_index_compute(dem, radius=reach)
    start = time.perf_counter()
    for radius in (reach + 1, 2**32, 2**63, 2**64 - 1):
        np.testing.assert_array_equal(velmora.convergence_index_compute(dem, radius=radius), expected)
    assert time.perf_counter() - start < 5
    if min(shape) < 3:
        assert expected.shape == shape and np.all(np.isnan(expected))


def test_convergence_index_radius_errors():
    dem = np.ones((4, 4))
    with pytest.raises(ValueError) as info:
        velmora.convergence_index_compute(dem, 1.0, 0)
    assert info.value.args == ("Algorithm error: Radius must be > 0",)
    with pytest.raises(OverflowError):
        velmora.convergence_index_compute(dem, radius=-1)
    with pytest.raises(OverflowError):
        velmora.convergence_index_compute(dem, radius=2**64)
    with pytest.raises(TypeError, match="argument 'radius'"):
        velmora.convergence_index_compute(dem, radius=1.0)


# --- surface area ratio -----------------------------------------------------------


RING = [(0, 1), (1, 1), (1, 0), (1, -1), (0, -1), (-1, -1), (-1, 0), (-1, 1)]


def sar_reference(dem, s):
    rows, cols = dem.shape
    e = dem[1:-1, 1:-1]
    z = [dem[1 + dr:rows - 1 + dr, 1 + dc:cols - 1 + dc] for dr, dc in RING]
    planar = np.zeros_like(e)
    surface = np.zeros_like(e)
    for k in range(8):
        (dr1, dc1), (dr2, dc2) = RING[k], RING[(k + 1) % 8]
        ux, uy, uz = dc1 * s, -dr1 * s, z[k] - e
        vx, vy, vz = dc2 * s, -dr2 * s, z[(k + 1) % 8] - e
        wx, wy, wz = uy * vz - vy * uz, vx * uz - ux * vz, ux * vy - vx * uy
        planar = planar + np.sqrt(wz * wz) * 0.5
        surface = surface + np.sqrt((wy * wy + wx * wx) + wz * wz) * 0.5
    return on_complete_windows(dem, surface / planar)


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("cell_size", [1.0, 30.0, -2.5])
def test_surface_area_ratio_matches_reference_bit_for_bit(rng, cell_size, shape):
    dem = rough_dem(rng, shape)
    np.testing.assert_array_equal(velmora.surface_area_ratio_compute(dem, cell_size),
                                  sar_reference(dem, abs(cell_size)))


def test_surface_area_ratio_of_planes():
    x, y = grid(6, 8)
    assert np.all(interior(velmora.surface_area_ratio_compute(np.full((6, 8), 9.0))) == 1.0)
    out = velmora.surface_area_ratio_compute(0.75 * x - 0.5 * y)
    np.testing.assert_allclose(interior(out), math.sqrt(1 + 0.75**2 + 0.5**2), rtol=1e-14)
    assert np.all(np.isnan(border_values(out)))
    # A larger spacing flattens the same relief towards 1.
    assert np.all(interior(velmora.surface_area_ratio_compute(0.75 * x - 0.5 * y, 10.0)) < interior(out))
    assert np.all(np.isnan(velmora.surface_area_ratio_compute(np.zeros((0, 3)))))
    assert velmora.surface_area_ratio_compute(np.ones((2, 2))).shape == (2, 2)


# --- every function on hostile input -----------------------------------------------


ALL = [
    lambda dem, cs: velmora.curvature_compute(dem, cs, "profile"),
    lambda dem, cs: velmora.advanced_curvature(dem, cs, "rotor"),
    lambda dem, cs: velmora.advanced_curvature(dem, cs, "ring_kr"),
    velmora.shape_index_compute,
    velmora.curvedness_compute,
    lambda dem, cs: velmora.convergence_index_compute(dem, cs, 2**64 - 1),
    velmora.surface_area_ratio_compute,
]


@pytest.mark.parametrize("fn", ALL)
@pytest.mark.parametrize("cell_size", [0.0, -0.0, math.inf, math.nan, 1e-300, 1e300])
def test_extreme_values_and_cell_sizes_give_cells_not_crashes(fn, cell_size):
    dem = np.array([[0.0, 1e308, -1e308, 2.0], [np.inf, 5.0, 0.0, -np.inf], [0.0, -np.inf, 1.0, np.nan],
                    [1e-308, 0.0, 3.0, 4.0], [7.0, 8.0, 9.0, 1.0]])
    out = fn(dem, cell_size)
    assert out.shape == dem.shape and out.dtype == np.float64


# --- paths only the library's C++ callers reach -----------------------------------


def test_algorithm_checks(tmp_path):
    run_checks(tmp_path, "curvature_checks.cpp", "terrain/curvature.cpp", "terrain/curvature_advanced.cpp",
               "terrain/convergence.cpp", "terrain/surface_area_ratio.cpp")
