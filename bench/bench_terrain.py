"""Terrain derivatives against vectorised NumPy (and SciPy ndimage) computations
of the same values."""
import numpy as np
from scipy import ndimage

import velmora
from harness import Case, copy_floor

N = 4096


def sample_dem(n=N, seed=0):
    """A rough, smooth-ish surface: cumulative sums of noise give realistic gradients."""
    rng = np.random.default_rng(seed)
    return np.ascontiguousarray(rng.normal(0.0, 1.0, (n, n)).cumsum(axis=0).cumsum(axis=1) * 0.05)


def horn_letters(dem):
    return (dem[:-2, :-2], dem[:-2, 1:-1], dem[:-2, 2:], dem[1:-1, :-2], dem[1:-1, 2:],
            dem[2:, :-2], dem[2:, 1:-1], dem[2:, 2:])


def numpy_horn_sums(dem):
    a, b, c, d, f, g, h, i = horn_letters(dem)
    gx = (i + (c + 2 * f)) - (g + (a + 2 * d))
    gy = (i + (g + 2 * h)) - (c + (a + 2 * b))
    return gx, gy


def numpy_horn_slope(dem, cell_size):
    gx, gy = numpy_horn_sums(dem)
    denom = cell_size * 8.0
    p, q = gx / denom, gy / denom
    out = np.full(dem.shape, np.nan)
    out[1:-1, 1:-1] = np.arctan(np.sqrt(p * p + q * q)) * 57.29577951308232
    return out


def numpy_aspect(dem):
    gx, gy = numpy_horn_sums(dem)
    theta = np.arctan2(-gx, gy)
    theta[theta < 0] += 6.283185307179586
    degrees = theta * 57.29577951308232
    degrees[(np.abs(gx) < 1e-10) & (np.abs(gy) < 1e-10)] = -1.0
    degrees[np.isnan(degrees)] = -1.0
    out = np.full(dem.shape, -1.0)
    out[1:-1, 1:-1] = degrees
    return out


def numpy_hillshade(dem, cell_size, azimuth=315.0, altitude=45.0):
    gx, gy = numpy_horn_sums(dem)
    denom = cell_size * 8.0
    dzdx, dzdy = gx / denom, gy / denom
    s = np.arctan(np.sqrt(dzdy * dzdy + dzdx * dzdx))
    a = np.arctan2(-dzdy, -dzdx)
    a[a < 0] += 6.283185307179586
    a[(np.abs(dzdx) < 1e-10) & (np.abs(dzdy) < 1e-10)] = 0.0
    rad = 0.017453292519943295
    light = ((360.0 - azimuth) + 90.0) * rad
    zenith = (90.0 - altitude) * rad
    v = np.cos(light - a) * (np.sin(s) * np.sin(zenith)) + np.cos(s) * np.cos(zenith)
    v = np.floor(255.0 * np.clip(v, 0.0, 1.0) + 0.5)
    v[np.isnan(v)] = 0.0
    out = np.zeros(dem.shape)
    out[1:-1, 1:-1] = v
    return out


def nan_frame(out, width):
    out[:width] = np.nan
    out[-width:] = np.nan
    out[:, :width] = np.nan
    out[:, -width:] = np.nan
    return out


def scipy_window_sums(values, radius):
    """Sum over the square window without its centre (box filter route)."""
    k = 2 * radius + 1
    return ndimage.uniform_filter(values, size=k, mode="constant") * (k * k) - values


def scipy_tpi(dem, radius):
    n = (2 * radius + 1) ** 2 - 1
    return nan_frame(dem - scipy_window_sums(dem, radius) / n, radius)


def scipy_dev(dem, radius):
    n = (2 * radius + 1) ** 2 - 1
    mean = scipy_window_sums(dem, radius) / n
    variance = scipy_window_sums(dem * dem, radius) / n - mean * mean
    return nan_frame((dem - mean) / np.sqrt(variance), radius)


def cases():
    dem = sample_dem()
    size = f"{N}x{N}"
    close = dict(rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(velmora.slope(dem, 30.0), numpy_horn_slope(dem, 30.0), **close)
    np.testing.assert_allclose(velmora.aspect_degrees(dem, 30.0), numpy_aspect(dem), **close)
    np.testing.assert_allclose(velmora.hillshade_compute(dem, 30.0), numpy_hillshade(dem, 30.0), atol=1.0)
    # Box filters sum with running totals, so they agree only up to rounding.
    np.testing.assert_allclose(velmora.tpi_compute(dem, 30.0, 3), scipy_tpi(dem, 3), rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(velmora.dev_compute(dem, 30.0, 10), scipy_dev(dem, 10), rtol=1e-4, atol=1e-4)
    return [
        Case("slope", size, lambda: velmora.slope(dem, 30.0),
             {"numpy": lambda: numpy_horn_slope(dem, 30.0), "copy floor": copy_floor(dem)}),
        Case("aspect_degrees", size, lambda: velmora.aspect_degrees(dem, 30.0),
             {"numpy": lambda: numpy_aspect(dem)}),
        Case("hillshade_compute", size, lambda: velmora.hillshade_compute(dem, 30.0),
             {"numpy": lambda: numpy_hillshade(dem, 30.0)}),
        Case("tpi_compute r=3", size, lambda: velmora.tpi_compute(dem, 30.0, 3),
             {"scipy": lambda: scipy_tpi(dem, 3)}),
        Case("dev_compute r=10", size, lambda: velmora.dev_compute(dem, 30.0, 10),
             {"scipy": lambda: scipy_dev(dem, 10)}),
    ]
