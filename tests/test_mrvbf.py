"""Multi-resolution valley bottom and ridge top flatness, against a plain
NumPy evaluation of the steps (exact integer counts, elementwise IEEE
arithmetic and the C library's pow through `math`)."""
import math

import numpy as np
import pytest

import velmora


def shifted(z, dr, dc):
    """z moved so that out[r, c] = z[r + dr, c + dc], NaN off the grid."""
    rows, cols = z.shape
    out = np.full(z.shape, np.nan)
    out[max(0, -dr):rows - max(0, dr), max(0, -dc):cols - max(0, dc)] = \
        z[max(0, dr):rows - max(0, -dr), max(0, dc):cols - max(0, -dc)]
    return out


def slope_percent(z, cell_size):
    a, b, c = shifted(z, -1, -1), shifted(z, -1, 0), shifted(z, -1, 1)
    d, f = shifted(z, 0, -1), shifted(z, 0, 1)
    g, h, i = shifted(z, 1, -1), shifted(z, 1, 0), shifted(z, 1, 1)
    gy = ((i + (g + 2 * h)) - (c + (a + 2 * b))) / (8 * cell_size)
    gx = ((i + (c + 2 * f)) - (g + (a + 2 * d))) / (8 * cell_size)
    s = np.sqrt(gx * gx + gy * gy) * 100
    s[[0, -1], :] = np.nan
    s[:, [0, -1]] = np.nan
    return s


def percentile(z, radius):
    below = np.zeros(z.shape)
    used = np.zeros(z.shape)
    for dr in range(-radius, radius + 1):
        for dc in range(-radius, radius + 1):
            w = shifted(z, dr, dc)
            below += w < z
            used += ~np.isnan(w)
    return np.where(np.isnan(z), np.nan, below / used)


def smoothed(z):
    total = np.zeros(z.shape)
    n = np.zeros(z.shape)
    for dr in (-1, 0, 1):
        for dc in (-1, 0, 1):
            w = shifted(z, dr, dc)
            total += np.where(np.isnan(w), 0.0, w)  # adding +0.0 leaves a sum unchanged
            n += ~np.isnan(w)
    out = z.copy()
    mean = total / np.where(n > 0, n, 1)
    inner = np.zeros(z.shape, bool)
    inner[1:-1, 1:-1] = True
    take = inner & (n > 0)
    out[take] = mean[take]
    return out


def mrvbf_reference(dem, cell_size, steps=3, mend_missing=True):
    valley = np.zeros(dem.shape)
    ridge = np.zeros(dem.shape)
    z = dem.copy()
    cap = min(dem.shape) // 4
    for p in range(steps):
        threshold = 16.0 / 2.0 ** p
        s = slope_percent(z, cell_size)
        pc = percentile(z, min(cap, 3 * 2 ** p))
        ok = ~np.isnan(s) & ~np.isnan(pc)
        flat = np.full(dem.shape, np.nan)
        flat[ok] = [1 / (1 + math.pow(v / threshold, 4.0)) for v in s[ok]]
        vf = np.where(ok, np.fmin(flat, 1 - pc), 0.0)
        rf = np.where(ok, np.fmin(flat, pc), 0.0)
        for score, index in ((vf, valley), (rf, ridge)):
            value = score + p + 0.5
            take = (score > 0.5) & ((value > index) | np.isnan(index))
            index[take] = value[take]
        z = smoothed(z)
    if mend_missing:
        valley[np.isnan(dem)] = 0.0
        ridge[np.isnan(dem)] = 0.0
    return valley, ridge


def valley_dem(rows, cols, seed, missing=0.02):
    """Broad valleys and ridges with noise: many cells score at some step."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:cols]
    dem = 30 * np.sin(x / 6.0) * np.cos(y / 9.0) + 0.05 * (x - cols / 2) ** 2 + rng.normal(0, 0.3, (rows, cols))
    dem[rng.random(dem.shape) < missing] = np.nan
    return dem


@pytest.mark.parametrize(
    "rows, cols, cell_size, seed",
    [(21, 23, 10.0, 1), (40, 37, 50.0, 2), (64, 70, 25.0, 3), (7, 90, 5.0, 4), (3, 3, 1.0, 5), (70, 613, 40.0, 6)],
)
def test_indices_match_the_reference(rows, cols, cell_size, seed):
    dem = valley_dem(rows, cols, seed)
    valley, ridge = velmora.mrvbf_compute(dem, cell_size)
    expected = mrvbf_reference(dem, cell_size)
    np.testing.assert_array_equal(valley, expected[0])
    np.testing.assert_array_equal(ridge, expected[1])
    if rows > 3:
        assert (valley > 1).any() and (ridge > 1).any()  # the fixture exercises the scoring


def test_flat_ground_is_valley_bottom_at_every_step():
    valley, ridge = velmora.mrvbf_compute(np.full((9, 11), 120.0), 30.0)
    inner = (slice(1, -1), slice(1, -1))
    assert (valley[inner] == 3.5).all() and (ridge == 0).all()
    valley[inner] = 0
    assert (valley == 0).all()


def test_missing_cells_never_score():
    # Smoothing fills a missing cell from its neighbours for their sake; the
    # cell itself must still hold 0.
    dem = valley_dem(40, 44, 9, missing=0.0)
    dem[10:12, 20] = np.nan
    dem[25, 5:8] = np.nan
    unmended = mrvbf_reference(dem, 100.0, mend_missing=False)
    missing = np.isnan(dem)
    assert (unmended[0][missing] > 0).any() or (unmended[1][missing] > 0).any()
    valley, ridge = velmora.mrvbf_compute(dem, 100.0)
    assert (valley[missing] == 0).all() and (ridge[missing] == 0).all()
    np.testing.assert_array_equal(valley, mrvbf_reference(dem, 100.0)[0])


@pytest.mark.parametrize("shape", [(1, 1), (2, 5), (2, 2)])
def test_grids_without_interior_hold_zero(shape):
    result = velmora.mrvbf_compute(np.arange(float(np.prod(shape))).reshape(shape))
    assert isinstance(result, tuple) and len(result) == 2
    for index in result:
        assert index.shape == shape and index.dtype == np.float64 and (index == 0).all()
