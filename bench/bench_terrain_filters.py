"""Terrain composites and filters against SciPy and NumPy: Gaussian smoothing
against SciPy's gaussian_filter, the per-cell utilities against the cost of
copying their input and writing one grid, and the peak memory of every
function above its input."""
import numpy as np
from scipy import ndimage

import velmora
from bench_terrain import N, sample_dem
from harness import Case, copy_floor, peak_above_inputs


def real_like_dem(n=N):
    """Rolling hills in metres on 10 m cells, with centimetre noise."""
    r, c = np.mgrid[0:n, 0:n].astype(np.float64)
    dem = 300.0 + 120.0 * np.sin(r / 40.0 + np.sin(c / 70.0)) + 60.0 * np.cos(c / 25.0 - r / 90.0)
    return dem + np.random.default_rng(1).normal(0.0, 0.01, dem.shape)


def cases():
    dem = sample_dem()
    size = f"{N}x{N}"
    ours = velmora.gaussian_smoothing_compute(dem, 30.0, 2.0)
    # SciPy normalises its weights and reflects its borders: interiors agree.
    theirs = ndimage.gaussian_filter(dem, 2.0, truncate=3.0)
    inner = np.s_[6:-6, 6:-6]
    np.testing.assert_allclose(ours[inner], theirs[inner], rtol=1e-12, atol=1e-9)
    hills = real_like_dem()
    return [
        Case("gaussian_smoothing sigma=2", size, lambda: velmora.gaussian_smoothing_compute(dem, 30.0, 2.0),
             {"scipy gaussian": lambda: ndimage.gaussian_filter(dem, 2.0, truncate=3.0)}),
        Case("feature_preserving", size, lambda: velmora.feature_preserving_smoothing_compute(hills, 10.0),
             {}, repeat=1),
        Case("landform_classification", size, lambda: velmora.landform_classification_compute(hills, 10.0),
             {}, repeat=3),
        Case("accumulation_zones", size, lambda: velmora.accumulation_zones_compute(hills, 10.0),
             {"copy floor": copy_floor(hills)}),
        Case("uncertainty_slope", size, lambda: velmora.uncertainty_slope(hills, 10.0, 0.5),
             {"copy floor": copy_floor(hills)}),
        Case("log_transform", size, lambda: velmora.log_transform_compute(dem),
             {"copy floor": copy_floor(dem), "numpy": lambda: np.copysign(1.0, dem) * np.log(np.abs(dem) + 1.0)}),
        Case("contour_lines", size, lambda: velmora.contour_lines_compute(hills, 10.0, 5.0),
             {"copy floor": copy_floor(hills)}),
    ]


HILLS = """
r, c = np.mgrid[0:{n}, 0:{n}].astype(np.float64)
dem = 300.0 + 120.0 * np.sin(r / 40.0 + np.sin(c / 70.0)) + 60.0 * np.cos(c / 25.0 - r / 90.0)
del r, c
"""


def peak_memory(n=N):
    """Peak resident memory of each call above its input, in grids of the
    input's size (the result is one), each in a fresh process."""
    calls = ["gaussian_smoothing_compute(dem, 10.0, 2.0)", "feature_preserving_smoothing_compute(dem, 10.0)",
             "landform_classification_compute(dem, 10.0)", "accumulation_zones_compute(dem, 10.0)",
             "uncertainty_slope(dem, 10.0)", "log_transform_compute(dem)", "contour_lines_compute(dem, 10.0)"]
    for call in calls:
        grids = peak_above_inputs(HILLS.format(n=n), call)
        print(f"peak memory above the input, {call.split('(')[0]} {n}x{n}: {grids:.2f} grids")


if __name__ == "__main__":
    peak_memory()
