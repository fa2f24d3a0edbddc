"""Times two builds of the module against each other on the same 4096 x 4096
calls and checks that both give the same bits.

    python bench/compare_builds.py BEFORE.so AFTER.so [call-name ...]

Each build is timed in fresh processes of its own, the two builds' processes
taking turns, and each call's figure is the median over the rounds of each
process's best time. Timing both builds in one process is not fair on this
kind of machine: which build's buffers land where shifts short calls by 10 %
or more, and swapping the order of loading flipped the sign of a ratio.

Ratio = after / before: below 1 means the second build is faster.
"""
import importlib.util
import json
import statistics
import subprocess
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import best_time  # noqa: E402

ROUNDS = 6  # processes per build
REPEAT = 3  # timed calls per process, after one untimed


def load(path):
    found = importlib.util.spec_from_file_location("velmora", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def make_calls(first):
    """The calls by name, over inputs made once per process."""
    rng = np.random.default_rng(3)
    n = 4096
    dem = np.cumsum(np.cumsum(rng.normal(size=(n, n)), 0), 1)
    band, band2 = rng.random((n, n)), rng.random((n, n))
    cls = rng.integers(0, 6, (n, n)).astype(float)
    fdir = first.flow_direction_d8(dem)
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
    return calls


def time_build(path, names):
    """Prints {name: best seconds} for one build, in this process."""
    build = load(path)
    calls = make_calls(build)
    print(json.dumps({name: best_time(lambda: calls[name](build), REPEAT) for name in names}))


def check_same_bits(before, after, names):
    """Asserts that both builds give the same bits for each call (every call
    when names is empty) and returns the names."""
    A, B = load(before), load(after)
    calls = make_calls(A)
    names = names or list(calls)
    for name in names:
        if name == "slope 1x1 x20000":
            continue
        a, b = calls[name](A), calls[name](B)
        a, b = (a if isinstance(a, tuple) else (a,)), (b if isinstance(b, tuple) else (b,))
        assert all(np.array_equal(np.asarray(x), np.asarray(y), equal_nan=True) for x, y in zip(a, b)), name
    return names


def main():
    if sys.argv[1] == "--time":
        time_build(sys.argv[2], sys.argv[3:])
        return
    before, after = sys.argv[1], sys.argv[2]
    names = check_same_bits(before, after, sys.argv[3:])
    runs = {before: [], after: []}
    for r in range(ROUNDS):
        for build in (before, after) if r % 2 == 0 else (after, before):
            out = subprocess.run([sys.executable, __file__, "--time", build, *names], capture_output=True, text=True,
                                 check=True).stdout
            runs[build].append(json.loads(out))
    print(f"{'call':26s} {'before s':>9s} {'after s':>9s} {'ratio':>7s}   after's spread over processes", flush=True)
    for name in names:
        a = statistics.median(run[name] for run in runs[before])
        b = [run[name] for run in runs[after]]
        print(f"{name:26s} {a:9.4f} {statistics.median(b):9.4f} {statistics.median(b) / a:7.3f}   "
              f"{min(b):.4f} to {max(b):.4f}", flush=True)


if __name__ == "__main__":
    main()
