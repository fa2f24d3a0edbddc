"""Grey-level erosion against SciPy's ndimage, and the edge filters against the
copy floor (the least any function returning a new array can spend)."""
import numpy as np
from scipy import ndimage

import velmora
from harness import Case, copy_floor

N = 4096


def sample(n=N, seed=0):
    rng = np.random.default_rng(seed)
    return np.ascontiguousarray(rng.normal(0.0, 1.0, (n, n)).cumsum(axis=0) * 0.1 + rng.random((n, n)))


def check_interior(ours, theirs, width):
    """The peer pads the edge where velmora leaves NaN: compare the cells
    both compute."""
    inner = (slice(width, -width), slice(width, -width))
    assert np.array_equal(ours[inner], theirs[inner]), "erosion differs from scipy on interior cells"


def cases():
    data = sample()
    out = []
    for radius in (2, 10, 30):
        size = (2 * radius + 1, 2 * radius + 1)
        check_interior(velmora.morph_erode(data, radius), ndimage.grey_erosion(data, size=size), radius)
        out.append(Case(f"morph_erode r={radius}", f"{N}x{N}", lambda r=radius: velmora.morph_erode(data, r),
                        {"scipy grey_erosion": lambda s=size: ndimage.grey_erosion(data, size=s)}, repeat=3))
    floor = copy_floor(data)
    out.append(Case("sobel_edge_compute", f"{N}x{N}", lambda: velmora.sobel_edge_compute(data),
                    {"copy floor": floor}))
    out.append(Case("laplacian_compute", f"{N}x{N}", lambda: velmora.laplacian_compute(data),
                    {"copy floor": floor}))
    return out
