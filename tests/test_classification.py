"""K-means and ISODATA classification of one band."""
import inspect

import numpy as np
import pytest

import velmora


def band(rng, rows=300, cols=1100, modes=(0.0, 40.0, 55.0, 120.0, 300.0), spread=(3.0, 8.0, 2.0, 30.0, 12.0)):
    pick = rng.integers(0, len(modes), (rows, cols))
    b = np.asarray(modes)[pick] + np.asarray(spread)[pick] * rng.standard_normal((rows, cols))
    holes = rng.random((rows, cols))
    b[holes < 0.02] = np.nan
    b[holes > 0.995] = np.inf
    b[(holes > 0.99) & (holes <= 0.995)] = -np.inf
    return b


def seeds(values, k):
    s = np.sort(values)
    n = len(values)
    return s[[n // (2 * k) + j * n // k for j in range(k)]]


def nearest(values, centres):
    if len(centres) <= 1:
        return np.zeros(len(values), np.int64)
    return np.argmin(np.abs(values[:, None] - np.asarray(centres)[None, :]), axis=1)  # first on ties


def as_classes(b, labels):
    out = np.full(b.shape, np.nan)
    out[np.isfinite(b)] = labels + 1
    return out


def kmeans_reference(b, k, max_iterations, tolerance=0.001):
    v = b[np.isfinite(b)]  # row-major
    c = seeds(v, k)
    labels = np.zeros(len(v), np.int64)
    for _ in range(max_iterations):
        labels = nearest(v, c)
        sums = np.bincount(labels, weights=v, minlength=k)  # sequential, in pixel order
        counts = np.bincount(labels, minlength=k)
        new = np.where(counts > 0, sums / np.maximum(counts, 1), c)
        shift = np.abs(new - c)[counts > 0]
        c = new
        if tolerance > (shift.max() if len(shift) else 0.0):
            break
    return as_classes(b, labels)


def isodata_reference(b, initial_k, max_iterations, min_clusters=2, max_clusters=10, min_size=10, max_std=10.0,
                      merge_distance=5.0, tolerance=0.001):
    v = b[np.isfinite(b)]
    c = list(seeds(v, initial_k))
    for _ in range(max_iterations):
        m = len(c)
        labels = nearest(v, c)
        sums = np.bincount(labels, weights=v, minlength=m)
        counts = np.bincount(labels, minlength=m)
        keep = [j for j in range(m) if counts[j] >= min_size]
        new = [sums[j] / counts[j] for j in keep]
        if not new:
            c = []
            break
        if len(new) < m:
            position = {j: i for i, j in enumerate(keep)}
            relabelled = nearest(v, new)
            labels = np.array([position.get(l, -1) for l in range(m)])[labels]
            labels = np.where(labels >= 0, labels, relabelled)
        if len(new) < max_clusters:
            d = v - np.asarray(new)[labels]
            squares = np.bincount(labels, weights=d * d, minlength=len(new))
            members = np.bincount(labels, minlength=len(new))
            marked = []
            for j in range(len(new)):
                if members[j] > 2 * min_size:
                    sigma = np.sqrt(squares[j] / members[j])
                    if sigma > max_std and len(new) + len(marked) < max_clusters:
                        marked.append((j, sigma))
            for j, sigma in marked:
                centre = new[j]
                new[j] = centre - sigma * 0.5
                new.append(centre + sigma * 0.5)
        if len(new) > min_clusters:
            merged, taken = [], [False] * len(new)
            for i in range(len(new)):
                if taken[i]:
                    continue
                for j in range(i + 1, len(new)):
                    if not taken[j] and abs(new[i] - new[j]) < merge_distance:
                        merged.append((new[i] + new[j]) * 0.5)
                        taken[j] = True
                        break
                else:
                    merged.append(new[i])
            new = merged
        shift = max(abs(a - b) for a, b in zip(c, new)) if len(new) == m else np.inf
        c = new
        if shift < tolerance:
            break
    return as_classes(b, nearest(v, c))


def test_signatures():
    assert str(inspect.signature(velmora.kmeans_compute)) == "(data, k=5, max_iterations=100)"
    assert str(inspect.signature(velmora.isodata_compute)) == "(data, initial_k=5, max_iterations=50)"


@pytest.mark.parametrize("k, max_iterations, kind", [(5, 100, "modes"), (2, 3, "modes"), (30, 100, "modes"),
                                                      (5, 100, "skewed"), (20, 100, "integers"), (20, 1, "evens")])
def test_kmeans_matches_lloyd_in_pixel_order(rng, k, max_iterations, kind):
    """30 centres take the binary search; 20 seeds over a few distinct values
    repeat, so equal distances decide (odd values lie halfway between runs of
    equal even seeds); a skewed band takes many steps of about the tolerance,
    so the stopping rule shows."""
    b = band(rng)
    with np.errstate(invalid="ignore"):
        if kind == "integers":
            b = np.where(np.isfinite(b), np.abs(b) % 6 // 1, b)
        elif kind == "evens":
            b = np.where(np.isfinite(b), 2 * (np.abs(b) % 6 // 1) + (rng.random(b.shape) < 0.01), b)
        elif kind == "skewed":  # seeds far from the fixed point: many steps near the tolerance
            b = np.where(np.isfinite(b), rng.exponential(3.0, b.shape), b)
    np.testing.assert_array_equal(velmora.kmeans_compute(b, k, max_iterations), kmeans_reference(b, k, max_iterations))


def test_kmeans_agrees_with_scikit_learn(rng):
    cluster = pytest.importorskip("sklearn.cluster")
    b = band(rng, 200, 1100, modes=(0.0, 50.0, 100.0, 160.0, 250.0), spread=(4.0, 5.0, 3.0, 6.0, 5.0))
    v = b[np.isfinite(b)]
    model = cluster.KMeans(5, init=seeds(v, 5).reshape(-1, 1), n_init=1, algorithm="lloyd", tol=0.0)
    expected = as_classes(b, model.fit_predict(v.reshape(-1, 1)))
    np.testing.assert_array_equal(velmora.kmeans_compute(b), expected)


@pytest.mark.parametrize("initial_k, max_iterations, kind", [(5, 50, "modes"), (3, 2, "modes"), (8, 50, "modes"),
                                                              (5, 0, "modes"), (3, 50, "outliers")])
def test_isodata_matches_reference(rng, initial_k, max_iterations, kind):
    """With "outliers" the middle seed wins eight cells and is discarded; its
    cells join their nearest kept cluster, which then stays narrow enough not
    to split."""
    b = band(rng)
    if kind == "outliers":
        b = np.r_[rng.normal(0.0, 8.0, 500), np.full(8, 60.0), rng.normal(100.0, 5.0, 500)].reshape(1, -1)
    np.testing.assert_array_equal(velmora.isodata_compute(b, initial_k, max_iterations),
                                  isodata_reference(b, initial_k, max_iterations))


def test_worked_examples():
    ten = np.arange(1.0, 11.0).reshape(2, 5)
    np.testing.assert_array_equal(velmora.kmeans_compute(ten, 2), [[1, 1, 1, 1, 1], [2, 2, 2, 2, 2]])
    assert (velmora.kmeans_compute(ten, 2, 0) == 1).all()
    # Seeds 1 and 4: 2.5 lies halfway and goes to the lower class.
    np.testing.assert_array_equal(velmora.kmeans_compute(np.array([[0.0, 1.0, 2.5, 4.0]]), 2, 1), [[1, 1, 1, 2]])
    np.testing.assert_array_equal(velmora.isodata_compute(ten, 3, 0), [[1, 1, 1, 2, 2], [2, 3, 3, 3, 3]])
    halves = np.r_[np.zeros(100), np.full(100, 100.0)].reshape(10, 20)
    np.testing.assert_array_equal(velmora.isodata_compute(halves), np.where(halves == 0, 1.0, 2.0))


def test_isodata_stops_when_every_cluster_is_discarded():
    """Five seeds over twelve cells: no cluster reaches ten members."""
    b = np.arange(12.0).reshape(3, 4) * 100.0
    b[0, 0] = np.nan
    expected = np.ones(b.shape)
    expected[0, 0] = np.nan
    for iterations in (1, 50):
        np.testing.assert_array_equal(velmora.isodata_compute(b, 5, iterations), expected)


def test_errors():
    b = np.array([[1.0, 2.0, np.nan, 3.0, np.inf]])
    cases = [(velmora.kmeans_compute, 5, "Not enough valid pixels \\(3\\) for 5 clusters"),
             (velmora.kmeans_compute, 2**64 - 1, "Not enough valid pixels \\(3\\) for 18446744073709551615 clusters"),
             (velmora.kmeans_compute, 1, "K-means requires k >= 2"),
             (velmora.isodata_compute, 4, "Not enough valid pixels for ISODATA"),
             (velmora.isodata_compute, 1, "ISODATA requires initial_k >= 2")]
    for fn, k, message in cases:
        with pytest.raises(ValueError, match="^Algorithm error: " + message):
            fn(b, k)
    with pytest.raises(ValueError, match="Not enough valid pixels \\(0\\)"):
        velmora.kmeans_compute(np.zeros((0, 0)))
    with pytest.raises(OverflowError):
        velmora.kmeans_compute(b, -1)
