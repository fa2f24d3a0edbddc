"""Focal statistics against SciPy's ndimage filters that compute the same
values on interior cells (box mean, maximum, median)."""
import numpy as np
from scipy import ndimage

import velmora
from bench_terrain import sample_dem
from harness import Case

N = 4096
RADII = (1, 3, 10, 30)


def scipy_mean(data, r):
    return ndimage.uniform_filter(data, size=2 * r + 1, mode="constant")


def scipy_max(data, r):
    return ndimage.maximum_filter(data, size=2 * r + 1, mode="constant", cval=-np.inf)


def scipy_median(data, r):
    return ndimage.median_filter(data, size=2 * r + 1, mode="constant")


def interior(a, r):
    return a[r:-r, r:-r]


def cases():
    data = sample_dem()
    size = f"{N}x{N}"
    out = []
    for r in RADII:
        pairs = [("focal_mean", velmora.focal_mean, scipy_mean, 1e-9), ("focal_max", velmora.focal_max, scipy_max, 0)]
        if r <= 3:
            pairs.append(("focal_median", velmora.focal_median, scipy_median, 0))
        for name, ours, theirs, tol in pairs:
            np.testing.assert_allclose(interior(ours(data, r), r), interior(theirs(data, r), r), rtol=tol, atol=tol)
            out.append(Case(f"{name} r={r}", size, lambda f=ours, r=r: f(data, r),
                            {"scipy": lambda f=theirs, r=r: f(data, r)}, repeat=2))
        if r > 3:
            # SciPy's median of large windows takes minutes on the whole grid:
            # it is timed on a strip and scaled to the grid.
            strip = np.ascontiguousarray(data[:256, :1024])
            np.testing.assert_array_equal(interior(velmora.focal_median(strip, r), r),
                                          interior(scipy_median(strip, r), r))
            out.append(Case(f"focal_median r={r}", size, lambda r=r: velmora.focal_median(data, r),
                            {"scipy (strip)": lambda r=r: scipy_median(strip, r)}, repeat=1,
                            scale={"scipy (strip)": data.size / strip.size}))
    return out
