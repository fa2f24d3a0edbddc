"""GLCM texture against scikit-image's graycomatrix/graycoprops evaluated
window by window, the way a scikit-image user computes a texture map.

The peer builds one matrix per 7 x 7 window (radius 3, distance 1, 32 levels,
the four angles, symmetric, normalised) and averages its contrast over the
angles; velmora pools the four angles in one matrix and lets a pair's partner
leave the window. The work per window is the same; the values differ. A full
512 x 512 peer run takes long, so it is timed on the first rows of windows and
scaled to all the windows of the grid (reported as "est."; on 4096 x 4096 the
same sample is scaled to that grid's windows)."""
import numpy as np

import velmora
from harness import Case

N = 4096
CROP = 512
RADIUS = 3
LEVELS = 32
PEER_ROWS = 8  # rows of windows the peer is timed on


def sample(n=N, seed=0):
    rng = np.random.default_rng(seed)
    return np.ascontiguousarray(rng.normal(0.0, 1.0, (n, n)).cumsum(axis=1) * 0.1 + rng.random((n, n)))


def skimage_windows(levels, rows):
    from skimage.feature import graycomatrix, graycoprops

    angles = [0.0, np.pi / 4, np.pi / 2, 3 * np.pi / 4]
    w = 2 * RADIUS + 1
    out = np.full(levels.shape, np.nan)
    for r in range(rows):
        for c in range(levels.shape[1] - w + 1):
            m = graycomatrix(levels[r:r + w, c:c + w], [1], angles, levels=LEVELS, symmetric=True, normed=True)
            out[r + RADIUS, c + RADIUS] = graycoprops(m, "contrast").mean()
    return out


def cases():
    data = sample()
    crop = np.ascontiguousarray(data[:CROP, :CROP])
    lo, hi = crop.min(), crop.max()
    levels = np.floor((crop - lo) / (hi - lo) * (LEVELS - 1) + 0.5).astype(np.uint8)
    sampled = PEER_ROWS * (CROP - 2 * RADIUS)  # windows the peer is timed on
    peer = {"skimage est.": lambda: skimage_windows(levels, PEER_ROWS)}
    return [
        Case("haralick_glcm_compute", f"{CROP}x{CROP}", lambda: velmora.haralick_glcm_compute(crop), peer, repeat=2,
             scale={"skimage est.": (CROP - 2 * RADIUS) ** 2 / sampled}),
        Case("haralick_glcm_compute", f"{N}x{N}", lambda: velmora.haralick_glcm_compute(data), peer, repeat=2,
             scale={"skimage est.": (N - 2 * RADIUS) ** 2 / sampled}),
    ]
