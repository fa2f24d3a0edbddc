"""GLCM (Haralick) texture against a plain-Python co-occurrence matrix built
cell by cell, bit for bit."""
import inspect
import math

import numpy as np
import pytest

import velmora
from conftest import digest, digest_in_child

LEVELS = 32
TEXTURES = ["energy", "contrast", "homogeneity", "correlation", "entropy", "dissimilarity"]
OFFSETS = [(0, 1), (-1, 1), (-1, 0), (-1, -1)]  # scaled by the distance


# --- reference ----------------------------------------------------------------------


def quantise(x):
    """Grey level of every cell, None where the value is not finite."""
    finite = [v for v in x.ravel().tolist() if math.isfinite(v)]
    lo, hi = min(finite), max(finite)
    top = LEVELS - 1
    levels = []
    for v in x.ravel().tolist():
        if not math.isfinite(v):
            levels.append(None)
            continue
        q = (v - lo) / (hi - lo) * top
        if math.isnan(q) or q >= top:  # NaN only where v - lo overflows: the top level
            levels.append(top)
        elif q <= 0:
            levels.append(0)
        else:
            f = math.floor(q)
            levels.append(f + 1 if q - f >= 0.5 else f)  # halves away from zero
    return np.array(levels, dtype=object).reshape(x.shape)


def feature(counts, texture):
    total = float(sum(counts.values()))
    entries = [(i, j, n / total) for (i, j), n in sorted(counts.items())]  # (i, j) order; zeros add nothing
    acc = 0.0
    if texture == "energy":
        for i, j, p in entries:
            acc += p * p
    elif texture == "contrast":
        for i, j, p in entries:
            acc += float((i - j) * (i - j)) * p
    elif texture == "homogeneity":
        for i, j, p in entries:
            acc += p / (1.0 + abs(i - j))
    elif texture == "dissimilarity":
        for i, j, p in entries:
            acc += float(abs(i - j)) * p
    elif texture == "entropy":
        for i, j, p in entries:
            acc += p * math.log(p)
        acc = -acc
    else:
        mi = mj = 0.0
        for i, j, p in entries:
            mi += i * p
            mj += j * p
        vi = vj = 0.0
        for i, j, p in entries:
            vi += ((i - mi) * (i - mi)) * p
            vj += ((j - mj) * (j - mj)) * p
        si, sj = math.sqrt(vi), math.sqrt(vj)
        if si < 1e-15 or sj < 1e-15:
            return 0.0
        for i, j, p in entries:
            acc += ((i - mi) * (j - mj)) * p
        acc = acc / (sj * si)
    return acc


def reference_cell(levels, r, c, radius, distance, texture):
    rows, cols = levels.shape
    counts = {}
    for dr, dc in OFFSETS:
        dr, dc = dr * distance, dc * distance
        for i in range(-radius, radius + 1):
            for j in range(-radius, radius + 1):
                wr, wc = r + i, c + j
                pr, pc = wr + dr, wc + dc
                if not (0 <= wr < rows and 0 <= wc < cols and 0 <= pr < rows and 0 <= pc < cols):
                    continue
                a, b = levels[wr, wc], levels[pr, pc]
                if a is None or b is None:
                    continue
                counts[a, b] = counts.get((a, b), 0) + 1
                counts[b, a] = counts.get((b, a), 0) + 1
    return feature(counts, texture) if counts else math.nan


def reference(x, radius, distance, texture):
    levels = quantise(x)
    out = np.empty(x.shape)
    for r in range(x.shape[0]):
        for c in range(x.shape[1]):
            out[r, c] = reference_cell(levels, r, c, radius, distance, texture)
    return out


def textured(shape, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(0, 4, shape).cumsum(axis=1) + rng.integers(0, 3, shape)
    x[rng.random(shape) < 0.06] = np.nan
    x[1, 2] = np.inf
    x[-2, -3] = -np.inf
    x[3:6, 4:8] = 7.25  # a flat patch: single-level windows
    return x


SMALL = textured((10, 13), 3)


# --- values --------------------------------------------------------------------------


@pytest.mark.parametrize("texture", TEXTURES)
@pytest.mark.parametrize("radius, distance", [(1, 1), (2, 1), (1, 3), (3, 2), (2, 0)])
def test_matches_reference_bit_for_bit(texture, radius, distance):
    out = velmora.haralick_glcm_compute(SMALL, radius, distance, texture)
    np.testing.assert_array_equal(out, reference(SMALL, radius, distance, texture))


@pytest.mark.parametrize("texture", TEXTURES)
def test_extreme_values_take_the_top_level_where_the_quotient_is_nan(texture):
    # max - min and v - min overflow to inf: cells near the top quantise
    # through inf / inf, which must mean the top level, not an index.
    x = np.array([[-1e308, 1e308, 0.0, 9e307, -5e307, 1e308],
                  [1e308, -1e308, 3e307, 1e308, np.nan, 1.0],
                  [0.5e308, 1e308, -1e308, -1e308, 8e307, 1e308],
                  [2.0, -1e308, 1e308, 7e307, 1e308, -2e307]])
    out = velmora.haralick_glcm_compute(x, 1, 1, texture)
    np.testing.assert_array_equal(out, reference(x, 1, 1, texture))
    assert np.isfinite(out).all()


def test_checkerboard_contrast():
    x = (np.indices((9, 9)).sum(axis=0) % 2).astype(float)
    out = velmora.haralick_glcm_compute(x, 1, 1, "contrast")
    assert (out[2:-2, 2:-2] == 480.5).all()


def test_missing_centre_still_gets_a_value_and_missing_pairs_give_nan():
    x = SMALL.copy()
    x[5, 5] = np.nan
    before = x.copy()
    out = velmora.haralick_glcm_compute(x, 1, 1)
    assert np.isfinite(out[5, 5])
    np.testing.assert_array_equal(x, before)
    lonely = np.full((6, 6), np.nan)
    lonely[0, 0], lonely[5, 5] = 1.0, 2.0  # no cell has a finite partner
    assert np.isnan(velmora.haralick_glcm_compute(lonely, 2, 1)).all()


@pytest.mark.parametrize("texture", TEXTURES)
def test_grid_of_many_parallel_chunks_matches_reference(texture):
    rng = np.random.default_rng(11)
    x = rng.normal(0, 3, (300, 1100)).cumsum(axis=0)
    x[rng.random(x.shape) < 0.01] = np.nan
    out = velmora.haralick_glcm_compute(x, 3, 1, texture)
    levels = quantise(x)
    cells = [(0, 0), (0, 1099), (299, 0), (299, 1099), (150, 3), (2, 550)]
    cells += list(zip(rng.integers(0, 300, 60).tolist(), rng.integers(0, 1100, 60).tolist()))
    for r, c in cells:
        expected = reference_cell(levels, r, c, 3, 1, texture)
        assert (out[r, c] == expected) or (math.isnan(expected) and math.isnan(out[r, c])), (r, c)


# --- huge radii and distances ----------------------------------------------------------


@pytest.mark.parametrize("radius, distance, same_as", [
    (2**63, 1, (13, 1)),
    (2**64 - 1, 2, (13, 2)),
    (2, 2**63, (2, 13)),
    (2**64 - 1, 2**64 - 1, (13, 13)),
    (1, 12, (1, 12)),  # reaches across the columns only
])
def test_huge_radius_and_distance_are_clipped_to_the_grid(radius, distance, same_as):
    # A window or offset larger than the grid reaches nothing more than one
    # as large as the grid; the call must neither overflow nor take long.
    out = velmora.haralick_glcm_compute(SMALL, radius, distance, "entropy")
    np.testing.assert_array_equal(out, velmora.haralick_glcm_compute(SMALL, *same_as, "entropy"))
    np.testing.assert_array_equal(out, reference(SMALL, min(radius, 13), min(distance, 13), "entropy"))


# --- names, errors, signature --------------------------------------------------------


@pytest.mark.parametrize("alias, name", [("asm", "energy"), ("idm", "homogeneity")])
def test_short_names(alias, name):
    np.testing.assert_array_equal(velmora.haralick_glcm_compute(SMALL, texture=alias),
                                  velmora.haralick_glcm_compute(SMALL, texture=name))


def test_default_texture_is_contrast():
    np.testing.assert_array_equal(velmora.haralick_glcm_compute(SMALL),
                                  velmora.haralick_glcm_compute(SMALL, 3, 1, "contrast"))


@pytest.mark.parametrize("name", ["Contrast", "ENERGY", "", "contrast ", "angular"])
def test_unknown_texture_names(name):
    with pytest.raises(ValueError) as info:
        velmora.haralick_glcm_compute(SMALL, texture=name)
    assert str(info.value) == f"Unknown texture type: {name}"


@pytest.mark.parametrize("x, radius, message", [
    (np.ones((5, 5)), 0, "GLCM radius must be > 0"),  # the radius is checked before the range
    (SMALL, 0, "GLCM radius must be > 0"),
    (np.ones((5, 5)), 1, "Raster has no value range for GLCM"),
    (np.full((4, 4), np.nan), 1, "Raster has no value range for GLCM"),
    (np.array([[np.inf, -np.inf, 3.0, np.nan]]), 1, "Raster has no value range for GLCM"),
    (np.empty((0, 0)), 1, "Raster has no value range for GLCM"),
])
def test_errors_in_order(x, radius, message):
    with pytest.raises(ValueError) as info:
        velmora.haralick_glcm_compute(x, radius)
    assert str(info.value) == f"Algorithm error: {message}"


def test_name_is_checked_after_the_array():
    with pytest.raises(TypeError):
        velmora.haralick_glcm_compute([[1.0, 2.0]], texture="nope")


def test_signature_and_docstring():
    fn = velmora.haralick_glcm_compute
    assert str(inspect.signature(fn)) == "(data, radius=3, distance=1, texture='contrast')"
    assert fn.__doc__ == ('Compute GLCM (Haralick) texture feature.\n'
                          'texture: "contrast", "energy", "homogeneity", "correlation", "entropy", "dissimilarity"')
    with pytest.raises(OverflowError):
        fn(SMALL, -1)


# --- thread counts ---------------------------------------------------------------------

OUTPUTS = """
import numpy as np
rng = np.random.default_rng(5)
x = rng.normal(0, 10, (260, 1031)).cumsum(axis=1)
x[rng.random(x.shape) < 0.003] = np.nan
outputs = [velmora.haralick_glcm_compute(x, r, d, t) for r, d, t in
           ((3, 1, "contrast"), (1, 2, "correlation"), (5, 3, "entropy"))]
"""


def test_thread_counts_agree():
    namespace = {"velmora": velmora}
    exec(OUTPUTS, namespace)
    for threads in ("1", "3"):
        assert digest_in_child(OUTPUTS, OMP_NUM_THREADS=threads) == digest(namespace["outputs"])
