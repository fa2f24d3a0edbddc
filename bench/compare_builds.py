"""Times two builds of the module against each other on the same 4096 x 4096
calls, in one process, alternating call by call so that both meet the same
machine load; checks that both give the same bits.

    python bench/compare_builds.py BEFORE.so AFTER.so [call-name ...]

Ratio = after / before: below 1 means the second build is faster.
"""
import importlib.util
import sys
import time

import numpy as np


def load(path):
    found = importlib.util.spec_from_file_location("velmora", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


A, B = load(sys.argv[1]), load(sys.argv[2])
rng = np.random.default_rng(3)
n = 4096
dem = np.cumsum(np.cumsum(rng.normal(size=(n, n)), 0), 1)
band, band2 = rng.random((n, n)), rng.random((n, n))
cls = rng.integers(0, 6, (n, n)).astype(float)
fdir = A.flow_direction_d8(dem)
pts, vals = rng.random((2000, 2)) * 1024, rng.random((2000, 1))
one = np.ones((1, 1))
band1k = np.ascontiguousarray(band[:1024, :1024])
calls = {
 "slope": lambda v: v.slope(dem),
 "ndvi": lambda v: v.ndvi_compute(band, band2),
 "focal_mean r3": lambda v: v.focal_mean(band, 3),
 "focal_median r1": lambda v: v.focal_median(band, 1),
 "focal_median r5": lambda v: v.focal_median(band, 5),
 "morph_dilate r2": lambda v: v.morph_dilate(band, 2),
 "gaussian s2": lambda v: v.gaussian_smoothing_compute(dem, 1.0, 2.0),
 "fill_depressions": lambda v: v.fill_depressions(dem),
 "priority_flood_fill": lambda v: v.priority_flood_fill(dem),
 "breach_fill": lambda v: v.breach_fill(dem),
 "flow_accumulation_d8": lambda v: v.flow_accumulation_d8(fdir),
 "mfd": lambda v: v.flow_accumulation_mfd_compute(dem),
 "cost_distance": lambda v: v.cost_distance_compute(band, 1.0, 2048, 2048),
 "horizon r100": lambda v: v.horizon_angle_map_compute(dem, 1.0, 30.0, 100),
 "geomorphons": lambda v: v.geomorphons_compute(dem),
 "glcm 1024^2": lambda v: v.haralick_glcm_compute(band1k),
 "kmeans": lambda v: v.kmeans_compute(band),
 "label_patches": lambda v: v.label_patches_compute(cls),
 "idw 2000 pts 1024^2": lambda v: v.idw_interpolation(pts, vals, 1024, 1024),
 "natural_neighbor 1024^2": lambda v: v.natural_neighbor_interpolation(pts, vals, 1024, 1024),
 "viewshed_xdraw": lambda v: v.viewshed_xdraw_compute(dem, 1.0, 2048, 2048),
 "slope 1x1 x20000": lambda v: [v.slope(one) for _ in range(20000)],
}
names = sys.argv[3:] or list(calls)
rounds = 6
print(f"{'call':26s} {'before s':>9s} {'after s':>9s} {'ratio':>7s}", flush=True)
for k in names:
    f = calls[k]
    if k != "slope 1x1 x20000":
        a, b = f(A), f(B)
        a, b = (a if isinstance(a, tuple) else (a,)), (b if isinstance(b, tuple) else (b,))
        assert all(np.array_equal(np.asarray(x), np.asarray(y), equal_nan=True) for x, y in zip(a, b)), k
    ta, tb = [], []
    for i in range(rounds):
        for v, t in ((A, ta), (B, tb)) if i % 2 == 0 else ((B, tb), (A, ta)):
            s = time.perf_counter(); f(v); t.append(time.perf_counter() - s)
    a, b = min(ta), min(tb)
    print(f"{k:26s} {a:9.4f} {b:9.4f} {b / a:7.3f}", flush=True)
