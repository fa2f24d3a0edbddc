"""Patches, whole-map metrics and moving-window diversity of class maps."""
import inspect
import math

import numpy as np
import pytest

import velmora

skimage_measure = pytest.importorskip("skimage.measure")
ndimage = pytest.importorskip("scipy.ndimage")


def class_map(rng, rows, cols, classes, holes=0.02):
    """A smooth map of `classes` classes (blobs, so patches are large and
    touch each other) with NaN holes; values off the integers so that the
    class rule matters."""
    field = ndimage.gaussian_filter(rng.standard_normal((rows, cols)), 6.0)
    edges = np.quantile(field, np.linspace(0, 1, classes + 1)[1:-1])
    m = np.digitize(field, edges).astype(np.float64) + rng.uniform(-0.49, 0.49, (rows, cols))
    m[rng.random((rows, cols)) < holes] = np.nan
    return m


def classes_of(m):
    """Halves away from zero."""
    return np.where(np.isnan(m), np.nan, np.sign(m) * np.floor(np.abs(m) + 0.5))


def reference_labels(m, connectivity8):
    """scikit-image's labels per class, renumbered by first cell in row-major order."""
    k = classes_of(m)
    labels = np.zeros(m.shape, np.int64)
    offset = 0
    for value in np.unique(k[~np.isnan(k)]):
        part, n = skimage_measure.label(k == value, connectivity=2 if connectivity8 else 1, return_num=True)
        labels[part > 0] = part[part > 0] + offset
        offset += n
    flat = labels.ravel()
    present, first = np.unique(flat[flat > 0], return_index=True)
    order = np.argsort(np.flatnonzero(flat > 0)[first])
    renumber = np.zeros(offset + 1, np.int64)
    renumber[present[order]] = np.arange(1, len(present) + 1)
    return renumber[labels].astype(np.float64), offset


def test_signatures_and_docstrings():
    assert inspect.signature(velmora.label_patches_compute).__str__() == "(classification, connectivity8=True)"
    assert velmora.landscape_metrics_compute.__doc__.splitlines()[-1] == (
        "Returns a tuple (shdi, sidi, num_patches, num_classes, total_area_m2, total_cells).")
    for name in ("shannon_diversity_compute", "simpson_diversity_compute", "patch_density_compute"):
        assert str(inspect.signature(getattr(velmora, name))) == "(classification, radius=3)"


@pytest.mark.parametrize("connectivity8", [True, False])
def test_labels_match_scikit_image(rng, connectivity8):
    m = class_map(rng, 300, 1100, 6)
    labels, count = velmora.label_patches_compute(m, connectivity8)
    expected, expected_count = reference_labels(m, connectivity8)
    assert count == expected_count > 50
    np.testing.assert_array_equal(labels, expected)


@pytest.mark.parametrize("a, b, patches", [
    (0.6, 1.4, 1), (1.5, 2.4, 1), (2.5, 2.4, 2), (-0.5, -1.4, 1), (-0.4, 0.4, 1), (-0.5, 0.4, 2),
    (1e19, 3e19, 1), (-9.2233720368547e18, -9.2233720368546e18, 2), (np.inf, 1e300, 1), (-np.inf, -1e300, 1), (np.inf, -np.inf, 2),
])
def test_class_rule(a, b, patches):
    """Halves away from zero; values beyond the 64-bit range join its ends."""
    m = np.array([[a, b]])
    assert velmora.label_patches_compute(m)[1] == patches
    assert velmora.landscape_metrics_compute(m)[3] == patches


def test_checkerboard_and_edge_cases():
    board = (np.indices((5, 6)).sum(axis=0) % 2).astype(np.float64)
    assert velmora.label_patches_compute(board)[1] == 2
    assert velmora.label_patches_compute(board, connectivity8=False)[1] == 30
    labels, count = velmora.label_patches_compute(np.full((4, 4), np.nan))
    assert count == 0 and not labels.any()
    with pytest.raises(ValueError, match="Empty raster"):
        velmora.label_patches_compute(np.zeros((0, 4)))
    with pytest.raises(TypeError, match="connectivity8"):
        velmora.label_patches_compute(board, 1)
    for empty in (np.zeros((0, 4)), np.full((3, 3), np.nan)):
        with pytest.raises(ValueError, match="No valid cells in classification"):
            velmora.landscape_metrics_compute(empty)


def test_landscape_metrics_match_class_shares(rng):
    m = class_map(rng, 300, 1100, 7)
    k = classes_of(m)
    values, counts = np.unique(k[~np.isnan(k)], return_counts=True)  # ascending classes
    n = counts.sum()
    shdi = sidi = 0.0
    for c in counts:
        p = c / n
        shdi += p * math.log(p)
        sidi += p * p
    assert velmora.landscape_metrics_compute(m) == (-shdi, 1.0 - sidi, 0, len(values), float(n), int(n))
    assert velmora.landscape_metrics_compute(np.full((3, 4), 2.0)) == (0.0, 0.0, 0, 1, 12.0, 12)
    assert velmora.landscape_metrics_compute(np.array([[1.0, 2.0]]))[:2] == (math.log(2.0), 0.5)


def window_counts(k, radius):
    """Per ascending class, the number of its cells in each clipped square window."""
    rows, cols = k.shape
    out = []
    for value in np.unique(k[~np.isnan(k)]):
        s = np.zeros((rows + 1, cols + 1), np.int64)
        s[1:, 1:] = np.cumsum(np.cumsum(k == value, axis=0), axis=1)
        r = np.arange(rows)[:, None]
        c = np.arange(cols)[None, :]
        r0, r1 = np.maximum(r - radius, 0), np.minimum(r + radius + 1, rows)
        c0, c1 = np.maximum(c - radius, 0), np.minimum(c + radius + 1, cols)
        out.append(s[r1, c1] - s[r0, c1] - s[r1, c0] + s[r0, c0])
    return out


def diversity_reference(m, radius, measure):
    counts = window_counts(classes_of(m), radius)
    total = sum(counts)
    acc = np.zeros(m.shape)
    with np.errstate(invalid="ignore", divide="ignore"):
        for n in counts:
            p = n / total
            if measure == "shannon":
                # The C library's log, taken once per distinct share.
                shares, where = np.unique(p, return_inverse=True)
                logs = np.array([math.log(s) if s > 0 else 0.0 for s in shares])
                term = p * logs[where.reshape(p.shape)]
            else:
                term = p * p
            acc = np.where(n > 0, acc + term, acc)
    out = 0.0 - acc if measure == "shannon" else 1.0 - acc
    return np.where(total > 0, out, np.nan)


MEASURES = {"shannon": velmora.shannon_diversity_compute, "simpson": velmora.simpson_diversity_compute}


@pytest.mark.parametrize("measure", MEASURES)
@pytest.mark.parametrize("classes, radius", [(6, 1), (6, 3), (9, 10), (100, 2)])
def test_diversity_matches_window_counts(rng, measure, classes, radius):
    """Bit for bit against counts of each clipped window; 100 classes take
    the road that counts each window afresh."""
    m = class_map(rng, 220, 1100, classes, holes=0.1)
    m[:30, :40] = np.nan  # windows with no valid cell at all
    np.testing.assert_array_equal(MEASURES[measure](m, radius), diversity_reference(m, radius, measure))


@pytest.mark.parametrize("fn", [*MEASURES.values(), velmora.patch_density_compute])
def test_window_radius_is_clipped_to_the_grid(rng, fn):
    m = class_map(rng, 30, 50, 4)
    whole = fn(m, 60)
    for radius in (2**40, 2**64 - 1):
        np.testing.assert_array_equal(fn(m, radius), whole)
    with pytest.raises(ValueError, match="radius must be > 0"):
        fn(m, 0)
    with pytest.raises(OverflowError):
        fn(m, -1)
    assert fn(np.zeros((0, 3))).shape == (0, 3)


def test_diversity_worked_values():
    m = np.array([[1, 1, 1], [1, 1, 2], [2, 2, 2]], dtype=np.float64)
    p, q = 5 / 9, 4 / 9
    assert velmora.shannon_diversity_compute(m, 1)[1, 1] == -(p * math.log(p) + q * math.log(q))
    assert velmora.simpson_diversity_compute(m, 1)[1, 1] == 1 - (p * p + q * q)
    single = np.full((9, 9), 3.0)
    single[4, 4] = np.nan  # a NaN centre still gets a value
    assert not velmora.shannon_diversity_compute(single).any()
    assert velmora.patch_density_compute(single)[0, 0] == 1 / 16
    assert velmora.patch_density_compute(np.full((9, 9), 3.0))[4, 4] == 1 / 49


def patch_density_reference(m, radius):
    rounded = np.where(np.isnan(m), np.nan, np.sign(m) * np.floor(np.abs(m) + 0.5))
    rows, cols = m.shape
    out = np.full(m.shape, np.nan)
    for r in range(rows):
        for c in range(cols):
            w = rounded[max(r - radius, 0):r + radius + 1, max(c - radius, 0):c + radius + 1]
            valid = np.count_nonzero(~np.isnan(w))
            if valid:
                out[r, c] = sum(ndimage.label(w == v)[1] for v in np.unique(w[~np.isnan(w)])) / valid
    return out


def test_patch_density_matches_labelled_windows(rng):
    m = class_map(rng, 40, 1100, 5, holes=0.1)
    m[:, 500:520] = rng.integers(0, 3, (40, 20))  # busy windows with many small patches
    np.testing.assert_array_equal(velmora.patch_density_compute(m, 2), patch_density_reference(m, 2))
    board = (np.indices((7, 7)).sum(axis=0) % 2).astype(np.float64)
    assert velmora.patch_density_compute(board, 1)[3, 3] == 1.0


def test_patch_density_separates_touching_infinities():
    """Rounded values are compared within 0.5; inf - inf is NaN, so two
    touching infinities of one sign count as two patches."""
    assert velmora.patch_density_compute(np.array([[np.inf, np.inf]]), 1)[0, 0] == 1.0
    assert velmora.patch_density_compute(np.array([[2.6, 3.4]]), 1)[0, 0] == 0.5
