"""Sampling raster stacks at points, and batch prediction over a stack."""
import inspect

import numpy as np
import pytest

import velmora


@pytest.fixture
def stack(rng):
    rasters = [rng.normal(size=(300, 1100)) for _ in range(3)]
    rasters[0][rng.random((300, 1100)) < 0.05] = np.nan
    rasters[2][rng.random((300, 1100)) < 0.02] = np.inf
    return rasters


def extract_reference(rasters, cols, rows):
    h, w = rasters[0].shape
    out = []
    for c, r in zip(cols.ravel(), rows.ravel()):
        if not (0 <= c < w and 0 <= r < h):  # NaN compares false: nowhere
            continue
        sample = [a[int(np.floor(r)), int(np.floor(c))] for a in rasters]
        if np.all(np.isfinite(sample)):
            out.append(sample)
    return np.array(out).reshape(len(out), len(rasters))


def test_signatures():
    assert str(inspect.signature(velmora.extract_at_points)) == "(rasters, points_col, points_row)"
    assert str(inspect.signature(velmora.predict_raster)) == "(rasters, predict_fn, batch_size=100000)"
    assert velmora.predict_raster.__doc__.splitlines()[-1] == (
        "    prediction = velmora.predict_raster([slope, aspect, tpi], model.predict)")


@pytest.mark.parametrize("layout", ["column", "row", "fortran"])
def test_extract_matches_floor_of_coordinates(rng, stack, layout):
    n = 6000
    cols = rng.uniform(-2, 1102, n)
    rows = rng.uniform(-2, 302, n)
    cols[:6] = [np.nan, -0.7, -0.0, 1100.0, 1099.9999, 5.0]
    rows[:6] = [3.0, 3.0, 3.0, 3.0, 299.99, np.nan]
    shape = {"column": (n, 1), "row": (1, n), "fortran": (100, 60)}[layout]
    c, r = cols.reshape(shape), rows.reshape(shape)
    if layout == "fortran":
        c, r = np.asfortranarray(c), np.asfortranarray(r)
    # Points are read in memory order.
    order = "F" if layout == "fortran" else "C"
    expected = extract_reference(stack, c.ravel(order=order), r.ravel(order=order))
    np.testing.assert_array_equal(velmora.extract_at_points(stack, c, r), expected)
    assert len(expected) > 4000


def test_extract_skips_points_without_a_cell():
    """A NaN coordinate, or one between -1 and 0, lies outside the grid."""
    a = np.arange(9.0).reshape(3, 3)
    b = a * 10
    cols = np.array([[0.0], [2.9], [-1.0], [np.nan], [-0.7]])
    rows = np.array([[0.0], [1.2], [0.0], [0.0], [1.0]])
    np.testing.assert_array_equal(velmora.extract_at_points([a, b], cols, rows), [[0.0, 0.0], [5.0, 50.0]])
    assert velmora.extract_at_points([a], np.array([[3.0]]), np.array([[0.0]])).shape == (0, 1)


def test_extract_errors():
    a = np.zeros((3, 5))
    p = np.zeros((4, 1))
    cases = [
        (([], p, p), ValueError, "^rasters list must not be empty$"),
        (([a, np.zeros((5, 3))], p, p), ValueError, "^Raster 1 shape \\[5, 3\\] does not match raster 0 shape \\[3, 5\\]$"),
        (([a], np.zeros((8, 1))[::2], p), ValueError, "^points_col must be contiguous$"),
        (([a], p, np.zeros((8, 1))[::2]), ValueError, "^points_row must be contiguous$"),
        (([a], p, np.zeros((5, 1))), ValueError, "^points_col and points_row must have same length$"),
        (([np.asfortranarray(np.zeros((3, 5)))], p, p), ValueError, "^array must be contiguous C-order$"),
        (([a], np.zeros(4), p), TypeError, "^argument 'points_col': 'ndarray' object cannot be converted"),
        (("ab", p, p), TypeError, "^argument 'rasters': a str cannot be taken as a list$"),
        ((iter([a]), p, p), TypeError, "^argument 'rasters': 'list_iterator' object cannot be converted"),
        (({0: a}, p, p), TypeError, "^argument 'rasters': 'dict' object cannot be converted"),
        (([a, [[1.0]]], p, p), TypeError, "^argument 'rasters': 'list' object cannot be converted"),
    ]
    for args, error, message in cases:
        with pytest.raises(error, match=message):
            velmora.extract_at_points(*args)


def test_predict_matches_the_model_and_batches(stack):
    calls = []

    def model(x):
        calls.append(x.shape)
        return x[:, 0] * 2.0 - x[:, 1] + x[:, 2]

    out = velmora.predict_raster(stack, model, 70000)
    valid = np.all([np.isfinite(a) for a in stack], axis=0)
    expected = np.where(valid, stack[0] * 2.0 - stack[1] + stack[2], np.nan)
    np.testing.assert_array_equal(out, expected)
    n = int(valid.sum())
    assert calls == [(70000, 3)] * (n // 70000) + [(n % 70000, 3)]


def test_predict_default_batches():
    a = np.ones((501, 500))
    a.ravel()[:499] = np.nan  # 250001 valid pixels
    sizes = []
    velmora.predict_raster([a], lambda x: sizes.append(len(x)) or np.zeros(len(x)))
    assert sizes == [100000, 100000, 50001]


def test_predict_batch_size_zero_and_return_lengths():
    a = np.arange(9.0).reshape(3, 3)
    a[0, 1] = a[2, 2] = np.nan
    shapes = []
    out = velmora.predict_raster([a], lambda x: shapes.append(x.shape) or list(x[:, 0] + 1), 0)
    assert shapes == [(1, 1), (0, 1), (1, 1), (1, 1), (1, 1), (1, 1), (1, 1), (1, 1), (0, 1)]
    np.testing.assert_array_equal(out, np.where(np.isnan(a), np.nan, a + 1))
    short = velmora.predict_raster([a], lambda x: [5.0, 6.0], 4)
    np.testing.assert_array_equal(short, [[5, np.nan, 6], [np.nan, np.nan, 5], [6, np.nan, np.nan]])
    long = velmora.predict_raster([a], lambda x: range(100), 100)
    np.testing.assert_array_equal(long, [[0, np.nan, 1], [2, 3, 4], [5, 6, np.nan]])
    # A batch size beyond any grid reserves nothing in proportion to it.
    np.testing.assert_array_equal(velmora.predict_raster([a], lambda x: x[:, 0], 2**64 - 1), a)


def test_predict_never_calls_without_valid_pixels():
    a = np.full((4, 4), np.nan)
    b = np.ones((4, 4))
    called = []
    out = velmora.predict_raster([a, b], lambda x: called.append(1))
    assert not called and np.isnan(out).all()


def test_predict_failures():
    a = np.ones((3, 3))

    class Boom(Exception):
        pass

    def boom(x):
        raise Boom("no model")

    with pytest.raises(Boom, match="no model"):
        velmora.predict_raster([a], boom)
    answers = [
        (5, "^predict_fn must return array-like of floats: TypeError: 'int' object cannot be converted to 'Sequence'$"),
        ("abc", "^predict_fn must return array-like of floats: TypeError: a str cannot be taken as a list$"),
        (["x"] * 9, "^predict_fn must return array-like of floats: TypeError: must be real number, not str$"),
    ]
    for answer, message in answers:
        with pytest.raises(ValueError, match=message):
            velmora.predict_raster([a], lambda x, answer=answer: answer)
    with pytest.raises(OverflowError):  # the interpreter's own error for an int beyond float range
        velmora.predict_raster([a], lambda x: [2**2000] * len(x))
    with pytest.raises(ValueError, match="^rasters list must not be empty$"):
        velmora.predict_raster([], len)
    with pytest.raises(ValueError, match="^array must be contiguous C-order$"):
        velmora.predict_raster([a, np.ones((3, 6))[:, ::2]], len)


def test_predict_survives_a_model_that_empties_the_list():
    rasters = [np.ones((3, 3)), np.full((3, 3), 2.0)]

    def model(x):
        rasters.clear()
        return x.sum(axis=1)

    np.testing.assert_array_equal(velmora.predict_raster(rasters, model, 4), np.full((3, 3), 3.0))
