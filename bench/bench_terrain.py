"""Terrain derivatives against vectorised NumPy computations of the same values."""
import numpy as np

import velmora
from harness import Case, copy_floor

N = 4096


def sample_dem(n=N, seed=0):
    """A rough, smooth-ish surface: cumulative sums of noise give realistic gradients."""
    rng = np.random.default_rng(seed)
    return np.ascontiguousarray(rng.normal(0.0, 1.0, (n, n)).cumsum(axis=0).cumsum(axis=1) * 0.05)


def numpy_horn_slope(dem, cell_size):
    a, b, c = dem[:-2, :-2], dem[:-2, 1:-1], dem[:-2, 2:]
    d, f = dem[1:-1, :-2], dem[1:-1, 2:]
    g, h, i = dem[2:, :-2], dem[2:, 1:-1], dem[2:, 2:]
    denom = cell_size * 8.0
    p = ((i + (c + 2 * f)) - (g + (a + 2 * d))) / denom
    q = ((i + (g + 2 * h)) - (c + (a + 2 * b))) / denom
    out = np.full(dem.shape, np.nan)
    out[1:-1, 1:-1] = np.arctan(np.sqrt(p * p + q * q)) * 57.29577951308232
    return out


def cases():
    dem = sample_dem()
    size = f"{N}x{N}"
    check = numpy_horn_slope(dem, 30.0)
    np.testing.assert_allclose(velmora.slope(dem, 30.0), check, rtol=1e-12, atol=1e-12)
    return [
        Case("slope", size, lambda: velmora.slope(dem, 30.0),
             {"numpy": lambda: numpy_horn_slope(dem, 30.0), "copy floor": copy_floor(dem)}),
    ]
