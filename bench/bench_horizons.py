"""Horizon scans (sky view factor, openness, wind exposure, horizon angle) against
a vectorised NumPy scan that shifts the whole grid once per direction and step."""
import math

import numpy as np

import velmora
from bench_terrain import N, sample_dem
from harness import Case, copy_floor

TWO_PI = 6.283185307179586
HALF_PI = 1.5707963267948966
DEG = 57.29577951308232


def nearest(x):
    return int(math.copysign(math.floor(abs(x) + 0.5), x))


def numpy_steepest(dem, directions, radius, cell_size=1.0, down=False):
    """For each of the equally spaced directions, the steepest angle of every
    cell within `radius` steps (starting at 0), by shifting the NaN-padded grid:
    one subtraction, division, arctangent and maximum per direction and step.
    Lines are not stopped at NaN cells (the benchmark DEM has none)."""
    rows, cols = dem.shape
    padded = np.full((rows + 2 * radius, cols + 2 * radius), np.nan)
    padded[radius:radius + rows, radius:radius + cols] = dem
    angle = np.empty_like(dem)
    for k in range(directions):
        theta = (k * TWO_PI) / directions
        dr, dc = math.cos(theta), math.sin(theta)
        best = np.zeros_like(dem)
        for step in range(1, radius + 1):
            oi, oj = nearest(dr * step), nearest(dc * step)
            shifted = padded[radius + oi:radius + oi + rows, radius + oj:radius + oj + cols]
            d = math.hypot(dr * step, dc * step) * cell_size
            np.subtract(dem, shifted, out=angle) if down else np.subtract(shifted, dem, out=angle)
            angle /= d
            np.arctan(angle, out=angle)
            np.fmax(best, angle, out=best)
        yield best


def numpy_sky_view_factor(dem, directions=16, radius=10):
    total = np.zeros_like(dem)
    for best in numpy_steepest(dem, directions, radius):
        s = np.sin(best)
        total += s * s
    return 1.0 - total / directions


def numpy_openness(dem, directions=8, radius=10):
    total = np.zeros_like(dem)
    for best in numpy_steepest(dem, directions, radius):
        total += (HALF_PI - best) * DEG
    return total / directions


# The NumPy scans take tens of seconds on the full grid; they are timed on a
# band of rows (plus the rows its lines reach) and scaled to the full grid.
BAND = N // 4


def cases():
    dem = sample_dem() * 40.0  # relief of a few hundred metres over the grid
    size = f"{N}x{N}"
    band = np.ascontiguousarray(dem[:BAND])
    # Same directions, steps and offsets: the results agree to rounding.
    check = np.ascontiguousarray(dem[:300, :300])
    np.testing.assert_allclose(velmora.sky_view_factor_compute(check), numpy_sky_view_factor(check), rtol=0,
                               atol=1e-12)
    np.testing.assert_allclose(velmora.openness_positive(check), numpy_openness(check), rtol=0, atol=1e-9)
    scale = {"numpy": N / BAND}
    floor = copy_floor(dem)
    return [
        Case("sky_view_factor_compute", size, lambda: velmora.sky_view_factor_compute(dem),
             {"numpy": lambda: numpy_sky_view_factor(band)}, repeat=2, scale=scale),
        Case("openness_positive", size, lambda: velmora.openness_positive(dem),
             {"numpy": lambda: numpy_openness(band)}, repeat=2, scale=scale),
        Case("openness_negative", size, lambda: velmora.openness_negative(dem), {"copy floor": floor}, repeat=2),
        Case("wind_exposure_compute", size, lambda: velmora.wind_exposure_compute(dem), {"copy floor": floor},
             repeat=2),
        Case("horizon_angle_map_compute", size, lambda: velmora.horizon_angle_map_compute(dem, 1.0, 135.0),
             {"copy floor": floor}, repeat=2),
    ]
