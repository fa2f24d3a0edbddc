"""K-means of one 4096 x 4096 band against scikit-learn's Lloyd k-means
seeded with the same quantile centres and run for the same number of
iterations; ISODATA on its own (no peer runs this variant)."""
import numpy as np
from sklearn.cluster import KMeans

import velmora
from harness import Case

N = 4096


def band(seed=0):
    rng = np.random.default_rng(seed)
    modes = np.array([10.0, 35.0, 60.0, 120.0, 200.0])
    b = modes[rng.integers(0, 5, (N, N))] + rng.normal(0.0, 6.0, (N, N))
    b[rng.random((N, N)) < 0.01] = np.nan
    return b


def seeds(v, k):
    s = np.sort(v)
    return s[[len(v) // (2 * k) + j * len(v) // k for j in range(k)]]


def lloyd_iterations(v, centres, tolerance=0.001, limit=100):
    """How many assignment passes velmora's k-means makes on these values."""
    c = centres.copy()
    for i in range(1, limit + 1):
        edges = (c[1:] + c[:-1]) / 2  # centres stay ascending here
        labels = np.searchsorted(edges, v)
        sums = np.bincount(labels, weights=v, minlength=len(c))
        counts = np.bincount(labels, minlength=len(c))
        new = np.where(counts > 0, sums / np.maximum(counts, 1), c)
        shift = np.abs(new - c).max()
        c = new
        if tolerance > shift:
            return i
    return limit


def cases():
    b = band()
    v = b[np.isfinite(b)]
    init = seeds(v, 5)
    iterations = lloyd_iterations(v, init)
    # scikit-learn runs its iterations and a final assignment; velmora's
    # labels come from its last pass: the same number of passes either way.
    model = KMeans(5, init=init.reshape(-1, 1), n_init=1, algorithm="lloyd", max_iter=max(iterations - 1, 1), tol=0.0)
    theirs = model.fit_predict(v.reshape(-1, 1)) + 1
    ours = velmora.kmeans_compute(b)
    agree = np.mean(ours[np.isfinite(b)] == theirs)
    assert agree > 0.9999, agree
    return [
        Case("kmeans_compute k=5", f"{N}x{N}", lambda: velmora.kmeans_compute(b),
             {"sklearn lloyd": lambda: model.fit(v.reshape(-1, 1))}, repeat=2),
        Case("isodata_compute", f"{N}x{N}", lambda: velmora.isodata_compute(b), repeat=2),
    ]
