"""Geomorphons: landform codes from the eight-direction terrain pattern,
against a direct per-step walk with the C library's arctangent."""
import itertools
import math

import numpy as np
import pytest

import velmora
from conftest import scalar_map

DIRECTIONS = [(-1, 0), (-1, 1), (0, 1), (1, 1), (1, 0), (1, -1), (0, -1), (-1, -1)]
SQRT2 = 1.4142135623730951


def runs(pattern, label):
    if all(p == label for p in pattern):
        return 1
    return sum(1 for i in range(8) if pattern[i] == label and pattern[i - 1] != label)


def landform(pattern):
    m, n = pattern.count(1), pattern.count(-1)
    if m == 0 and n == 0:
        return 1
    if m == 0:
        if n == 8:
            return 2
        if n >= 6:
            return 3
        if n >= 4:
            return 4
    if n == 0:
        if m == 8:
            return 10
        if m >= 6:
            return 9
        if m >= 4:
            return 8
    if m >= 1 and n >= 1:
        s_plus, s_minus = runs(pattern, 1), runs(pattern, -1)
        if n > m and s_plus <= 1 and n >= 5:
            return 5
        if n < m and s_minus <= 1 and m >= 5:
            return 7
        if s_minus == 1 and n >= 5:
            return 3
        if s_plus == 1 and m >= 5:
            return 9
    if n >= 3 and n > m:
        return 5
    if n < m and m >= 3:
        return 7
    return 6


def geomorphons_reference(dem, cell_size=1.0, flatness=1.0, radius=10):
    """One arctangent per visited cell, as the direct definition reads."""
    t = flatness * 0.017453292519943295
    rows, cols = dem.shape
    out = np.zeros(dem.shape, np.uint8)
    for r, c in itertools.product(range(rows), range(cols)):
        z0 = dem[r, c]
        if math.isnan(z0):
            continue
        pattern = []
        for dr, dc in DIRECTIONS:
            f = SQRT2 if dr and dc else 1.0
            rise = drop = -math.inf
            for j in range(1, radius + 1):
                rr, cc = r + j * dr, c + j * dc
                if not (0 <= rr < rows and 0 <= cc < cols) or math.isnan(dem[rr, cc]):
                    break
                a = math.atan((dem[rr, cc] - z0) / (j * cell_size * f))
                if a > rise and a > 0:
                    rise = a
                if a < 0 and -a > drop:
                    drop = -a
            pattern.append(1 if rise > t and rise >= drop else -1 if drop > rise and drop > t else 0)
        out[r, c] = landform(pattern)
    return out


def fractal_dem(rows, cols, seed, nan_share=0.02, plateau=0.5):
    """Rough terrain of several scales, cut into plateaus (equal elevations
    give zero angles) and holed by NaN cells."""
    rng = np.random.default_rng(seed)
    dem = np.zeros((rows, cols))
    for scale in (1, 2, 4, 8):
        coarse = rng.normal(0, scale, (rows // scale + 2, cols // scale + 2))
        dem += np.kron(coarse, np.ones((scale, scale)))[:rows, :cols]
    dem = dem.cumsum(axis=1)
    if plateau:
        dem = np.round(dem / plateau) * plateau
    dem[rng.random(dem.shape) < nan_share] = np.nan
    return dem


@pytest.mark.parametrize(
    "shape, kwargs",
    [
        ((23, 29), {}),
        ((23, 29), {"radius": 1}),
        ((23, 29), {"radius": 3, "flatness": 5.0, "cell_size": 2.0}),
        ((23, 29), {"radius": 50, "flatness": 0.0}),
        ((23, 29), {"flatness": -1.0, "cell_size": 30.0}),
        ((23, 29), {"flatness": 90.0}),
        ((23, 29), {"flatness": math.nan}),
        ((1, 1), {}),
        ((1, 17), {"radius": 4}),
        ((13, 2), {"radius": 5}),
    ],
)
def test_codes_match_the_direct_walk(shape, kwargs):
    # Steep terrain, and gentle terrain whose angles straddle the threshold.
    for seed, relief in [(0, 1.0), (1, 1.0), (2, 0.004)]:
        dem = fractal_dem(*shape, seed) * relief
        got = velmora.geomorphons_compute(dem, **kwargs)
        assert got.dtype == np.uint8 and got.shape == shape
        np.testing.assert_array_equal(got, geomorphons_reference(dem, **kwargs))


def test_codes_match_on_a_grid_split_over_many_tasks():
    dem = fractal_dem(40, 1100, 8, nan_share=0.01)
    np.testing.assert_array_equal(velmora.geomorphons_compute(dem, 3.0, 1.0, 4),
                                  geomorphons_reference(dem, 3.0, 1.0, 4))


def test_flat_ground_and_a_lone_peak_or_pit():
    flat = np.full((9, 11), 7.0)
    assert (velmora.geomorphons_compute(flat) == 1).all()
    bump = flat.copy()
    bump[4, 5] += 1.0
    assert velmora.geomorphons_compute(bump)[4, 5] == 2
    bump[4, 5] -= 2.0
    assert velmora.geomorphons_compute(bump)[4, 5] == 10
    bump[4, 5] = np.nan
    assert velmora.geomorphons_compute(bump)[4, 5] == 0


def test_every_pattern_gets_its_landform():
    # Each of the 3^8 patterns in its own 3x3 block: with radius 1 the block's
    # centre sees exactly the labels its eight neighbours were given.
    patterns = list(itertools.product((1, -1, 0), repeat=8))
    side = 81
    dem = np.zeros((3 * side, 3 * side))
    for i, pattern in enumerate(patterns):
        r, c = 3 * (i // side) + 1, 3 * (i % side) + 1
        for (dr, dc), label in zip(DIRECTIONS, pattern):
            dem[r + dr, c + dc] = label
    codes = velmora.geomorphons_compute(dem, radius=1)[1::3, 1::3].ravel()
    np.testing.assert_array_equal(codes, [landform(list(p)) for p in patterns])


@pytest.mark.parametrize(
    "pattern, code",
    [
        ((-1, -1, -1, 0, 0, 0, 0, 0), 5),
        ((-1, 0, -1, 0, 0, 0, 0, 0), 6),
        ((1, 1, 1, 0, 0, 0, 0, 0), 7),
        ((1, 0, 0, 0, 0, 0, 0, 0), 6),
        ((1, -1, 1, -1, 0, 0, 0, 0), 6),
        ((-1, -1, -1, -1, -1, 1, 0, 0), 5),
        ((1, -1, -1, -1, -1, -1, 1, 0), 3),
        ((-1, 1, 1, 1, 1, 1, -1, 0), 9),
        ((-1, 1, -1, 1, -1, 1, -1, 0), 5),
        ((0, 1, -1, 1, -1, 1, -1, 0), 6),
    ],
)
def test_landform_rules_read_as_stated(pattern, code):
    # Anchors the reference classifier (and the library) on worked cases.
    assert landform(list(pattern)) == code
    dem = np.zeros((3, 3))
    for (dr, dc), label in zip(DIRECTIONS, pattern):
        dem[1 + dr, 1 + dc] = label
    assert velmora.geomorphons_compute(dem, radius=1)[1, 1] == code


def test_runs_wrap_around_the_circle():
    assert runs((1, 1, 0, 0, 1, 0, 0, 1), 1) == 2
    assert runs((1,) * 8, 1) == 1 and runs((0,) * 8, 1) == 0


def test_one_arctangent_of_the_largest_ratio_is_the_largest_arctangent():
    # The kernel takes the arctangent of the steepest ratio of each direction
    # instead of the steepest of the arctangents; that is exact only while the
    # C library's arctangent never decreases and is odd over the ratios that
    # occur. Check both over every ratio of rough terrain, with and without
    # plateaus, at two cell sizes.
    dems = [fractal_dem(120, 130, 4, nan_share=0.0, plateau=0.1), fractal_dem(100, 100, 5, nan_share=0.0, plateau=None)]
    ratios = []
    for dem, (dr, dc), j, cs in itertools.product(dems, DIRECTIONS, range(1, 11), [1.0, 30.0]):
        f = SQRT2 if dr and dc else 1.0
        rows, cols = dem.shape
        src = dem[max(0, j * dr):rows + min(0, j * dr), max(0, j * dc):cols + min(0, j * dc)]
        own = dem[max(0, -j * dr):rows + min(0, -j * dr), max(0, -j * dc):cols + min(0, -j * dc)]
        ratios.append(((src - own) / (j * cs * f)).ravel())
    x = np.unique(np.abs(np.concatenate(ratios)))
    assert x.size > 1_000_000
    a = scalar_map(math.atan, x)
    assert (np.diff(a) >= 0).all()
    np.testing.assert_array_equal(scalar_map(math.atan, -x), -a)


def test_radius_is_required_and_may_exceed_the_grid():
    dem = fractal_dem(14, 11, 2)
    with pytest.raises(ValueError) as err:
        velmora.geomorphons_compute(dem, radius=0)
    assert str(err.value) == "Algorithm error: Radius must be > 0"
    whole = velmora.geomorphons_compute(dem, radius=14)
    for radius in [15, 2**53 + 1, 2**63, 2**64 - 1]:
        np.testing.assert_array_equal(velmora.geomorphons_compute(dem, radius=radius), whole)


def test_an_angle_equal_to_the_flatness_threshold_is_level():
    # The one raised neighbour is seen at exactly 45 degrees.
    dem = np.zeros((5, 5))
    dem[1, 2] = 1.0
    assert velmora.geomorphons_compute(dem, 1.0, 45.0, 1)[2, 2] == 1
