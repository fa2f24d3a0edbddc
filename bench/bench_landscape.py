"""Landscape measures of a smooth 4096 x 4096 map of 10 classes: patch
labelling against scikit-image's label summed over the classes, whole-map
metrics against NumPy's unique counts, moving-window Shannon diversity at
three radii (its cost per cell should not grow with the radius)."""
import numpy as np
from scipy import ndimage
from skimage.measure import label

import velmora
from harness import Case

N = 4096


def class_map(seed=0):
    rng = np.random.default_rng(seed)
    field = ndimage.gaussian_filter(rng.standard_normal((N, N)), 12.0)
    edges = np.quantile(field, np.linspace(0, 1, 11)[1:-1])
    return np.digitize(field, edges).astype(np.float64)


def skimage_patches(m):
    return sum(label(m == k, connectivity=2, return_num=True)[1] for k in range(10))


def numpy_shares(m):
    _, counts = np.unique(m[~np.isnan(m)], return_counts=True)
    p = counts / counts.sum()
    return -(p * np.log(p)).sum(), 1.0 - (p * p).sum()


def cases():
    m = class_map()
    count = velmora.label_patches_compute(m)[1]
    assert count == skimage_patches(m), "patch counts differ from scikit-image"
    out = [
        Case("label_patches_compute", f"{N}x{N}", lambda: velmora.label_patches_compute(m),
             {"skimage label": lambda: skimage_patches(m)}, repeat=2),
        Case("landscape_metrics_compute", f"{N}x{N}", lambda: velmora.landscape_metrics_compute(m),
             {"numpy unique": lambda: numpy_shares(m)}, repeat=2),
    ]
    for radius in (3, 10, 30):
        out.append(Case(f"shannon_diversity r={radius}", f"{N}x{N}",
                        lambda r=radius: velmora.shannon_diversity_compute(m, r), repeat=1))
    out.append(Case("simpson_diversity r=10", f"{N}x{N}", lambda: velmora.simpson_diversity_compute(m, 10), repeat=1))
    small = m[:1024, :1024].copy()
    out.append(Case("patch_density r=3", "1024x1024", lambda: velmora.patch_density_compute(small, 3), repeat=1))
    return out
