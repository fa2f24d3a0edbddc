"""Grey-level morphology with a square element, and the Sobel and Laplacian
edge filters, against direct NumPy computations over shifted views."""
import inspect
import time

import numpy as np
import pytest

import velmora
from conftest import digest, digest_in_child

MORPH = ["morph_erode", "morph_dilate", "morph_opening", "morph_closing", "morph_gradient", "morph_top_hat",
         "morph_black_hat"]


# --- references -------------------------------------------------------------------


def nan_grid(shape, nan_fraction, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(0, 10, shape).cumsum(axis=0) + rng.integers(-3, 4, shape)  # ties on purpose
    x[rng.random(shape) < nan_fraction] = np.nan
    return x


def window_extreme(x, r, op):
    """op (np.minimum or np.maximum, both NaN-propagating) over every offset
    of the (2r+1)^2 square; NaN where the square leaves the grid."""
    rows, cols = x.shape
    out = np.full(x.shape, np.nan)
    if 2 * r + 1 > rows or 2 * r + 1 > cols:
        return out
    acc = None
    for dr in range(-r, r + 1):
        for dc in range(-r, r + 1):
            view = x[r + dr:rows - r + dr, r + dc:cols - r + dc]
            acc = view.copy() if acc is None else op(acc, view)
    out[r:rows - r, r:cols - r] = acc
    return out


def erode(x, r):
    return window_extreme(x, r, np.minimum)


def dilate(x, r):
    return window_extreme(x, r, np.maximum)


REFERENCE = {
    "morph_erode": erode,
    "morph_dilate": dilate,
    "morph_opening": lambda x, r: dilate(erode(x, r), r),
    "morph_closing": lambda x, r: erode(dilate(x, r), r),
    "morph_gradient": lambda x, r: dilate(x, r) - erode(x, r),
    "morph_top_hat": lambda x, r: x - dilate(erode(x, r), r),
    "morph_black_hat": lambda x, r: erode(dilate(x, r), r) - x,
}


def sobel(x):
    with np.errstate(invalid="ignore"):
        return _sobel(x)


def _sobel(x):
    z = np.where(np.isnan(x), 0.0, x)
    a, b, c = z[:-2, :-2], z[:-2, 1:-1], z[:-2, 2:]
    d, f = z[1:-1, :-2], z[1:-1, 2:]
    g, h, i = z[2:, :-2], z[2:, 1:-1], z[2:, 2:]
    gx = (i + (2.0 * f + c)) - (g + (a + 2.0 * d))
    gy = (i + (g + 2.0 * h)) - (c + (a + 2.0 * b))
    out = np.full(x.shape, np.nan)
    out[1:-1, 1:-1] = np.sqrt(gy * gy + gx * gx)
    return out


def laplacian(x):
    out = np.full(x.shape, np.nan)
    with np.errstate(invalid="ignore"):
        out[1:-1, 1:-1] = (((x[:-2, 1:-1] + x[2:, 1:-1]) + x[1:-1, :-2]) + x[1:-1, 2:]) + (-4.0 * x[1:-1, 1:-1])
    return out


# --- morphology ---------------------------------------------------------------------

# Several parallel pieces, several column strips, and radii on both sides of
# the switch from direct window extremes to running ones, along rows and
# along columns.
BIG = nan_grid((300, 1031), 0.002, 1)


@pytest.mark.parametrize("radius", [1, 2, 3, 6, 7, 12, 25])
def test_erode_and_dilate_match_the_direct_extremes(radius):
    np.testing.assert_array_equal(velmora.morph_erode(BIG, radius), erode(BIG, radius))
    np.testing.assert_array_equal(velmora.morph_dilate(BIG, radius), dilate(BIG, radius))


@pytest.mark.parametrize("name", MORPH[2:])
@pytest.mark.parametrize("radius", [1, 4, 9])
def test_composites_match_their_definitions(name, radius):
    np.testing.assert_array_equal(getattr(velmora, name)(BIG, radius), REFERENCE[name](BIG, radius))


def test_infinities_are_ordinary_extremes():
    x = nan_grid((40, 50), 0.0, 2)
    x[10, 10], x[20, 30], x[5, 40] = np.inf, -np.inf, np.nan
    for name in ("morph_erode", "morph_dilate", "morph_gradient"):
        np.testing.assert_array_equal(getattr(velmora, name)(x, 3), REFERENCE[name](x, 3))


def test_three_by_three_keeps_only_the_centre():
    x = np.array([[5.0, 3.0, 8.0], [7.0, 4.0, 9.0], [6.0, 2.5, 1.5]])
    out = velmora.morph_erode(x)
    assert out[1, 1] == 1.5
    assert np.isnan(np.delete(out.ravel(), 4)).all()
    opened = velmora.morph_opening(np.arange(25.0).reshape(5, 5))
    assert opened[2, 2] == 12.0  # dilation of the erosion's lone cell
    assert np.isnan(np.delete(opened.ravel(), 12)).all()


def test_one_missing_cell_blanks_its_window_block():
    x = np.arange(15.0 * 17).reshape(15, 17)
    x[7, 8] = np.nan
    out = velmora.morph_erode(x, 2)
    blank = np.zeros(x.shape, bool)
    blank[5:10, 6:11] = True
    assert np.isnan(out[blank]).all()
    assert np.isfinite(out[2:-2, 2:-2][~blank[2:-2, 2:-2]]).all()


@pytest.mark.parametrize("name", MORPH[4:])
def test_differences_of_a_constant_are_zero(name):
    out = getattr(velmora, name)(np.full((12, 13), 7.25), 2)
    finite = ~np.isnan(out)
    assert finite.any() and (out[finite] == 0.0).all()


@pytest.mark.parametrize("name", MORPH)
@pytest.mark.parametrize("shape, radius", [((4, 20), 2), ((20, 4), 2), ((1, 1), 1), ((0, 5), 1), ((9, 9), 5)])
def test_grids_narrower_than_the_window_are_all_nan(name, shape, radius):
    out = getattr(velmora, name)(np.ones(shape), radius)
    assert out.shape == shape and np.isnan(out).all()


@pytest.mark.parametrize("name", MORPH)
def test_window_as_wide_as_the_grid_still_fits(name):
    x = nan_grid((5, 7), 0.0, 3)
    single = getattr(velmora, name)(x, 2)  # 5 rows: one centre row, three centre columns for the erosion
    np.testing.assert_array_equal(single, REFERENCE[name](x, 2))


@pytest.mark.parametrize("name", MORPH)
@pytest.mark.parametrize("radius", [2**31, 2**32 + 7, 2**63, 2**64 - 1])
def test_huge_radii_return_all_nan_at_once(name, radius):
    x = np.ones((200, 300))
    start = time.perf_counter()
    out = getattr(velmora, name)(x, radius)
    assert time.perf_counter() - start < 0.5
    assert out.shape == x.shape and np.isnan(out).all()


@pytest.mark.parametrize("name", MORPH)
def test_radius_zero_is_refused(name):
    with pytest.raises(ValueError) as info:
        getattr(velmora, name)(np.ones((5, 5)), radius=0)
    assert str(info.value) == "Invalid parameter: radius = 0 (structuring element radius must be at least 1)"


@pytest.mark.parametrize("name", MORPH)
def test_radius_beyond_unsigned_64_bits_and_negative_are_overflow(name):
    for radius in (-1, 2**64):
        with pytest.raises(OverflowError):
            getattr(velmora, name)(np.ones((5, 5)), radius)


DOCS = {
    "morph_erode": "Morphological erosion with square kernel.",
    "morph_dilate": "Morphological dilation with square kernel.",
    "morph_opening": "Morphological opening (erosion followed by dilation).",
    "morph_closing": "Morphological closing (dilation followed by erosion).",
    "morph_gradient": "Morphological gradient (dilation minus erosion).",
    "morph_top_hat": "Top-hat transform (original minus opening). Extracts bright features.",
    "morph_black_hat": "Black-hat transform (closing minus original). Extracts dark features.",
    "sobel_edge_compute": "Sobel edge detection (gradient magnitude).",
    "laplacian_compute": "Laplacian edge detection (second derivative).",
}


@pytest.mark.parametrize("name", DOCS)
def test_signatures_and_docstrings(name):
    fn = getattr(velmora, name)
    expected = "(data)" if name in ("sobel_edge_compute", "laplacian_compute") else "(data, radius=1)"
    assert str(inspect.signature(fn)) == expected
    assert fn.__doc__ == DOCS[name]


def test_inputs_are_left_alone_and_radius_binds_by_keyword():
    x = BIG[:40, :60].copy()
    before = x.copy()
    np.testing.assert_array_equal(velmora.morph_closing(data=x, radius=2), velmora.morph_closing(x, 2))
    np.testing.assert_array_equal(x, before)


# --- edge filters ---------------------------------------------------------------------


EDGE = {"sobel_edge_compute": sobel, "laplacian_compute": laplacian}


@pytest.mark.parametrize("name", EDGE)
def test_edge_filters_match_the_direct_formulas(name):
    x = BIG.copy()
    x[5, :40] = np.inf  # infinities make NaN only where the formula does
    np.testing.assert_array_equal(getattr(velmora, name)(x), EDGE[name](x))


def test_plane_gives_sobel_eight_and_laplacian_zero():
    plane = np.tile(np.arange(9.0), (6, 1))
    for name, value in (("sobel_edge_compute", 8.0), ("laplacian_compute", 0.0)):
        out = getattr(velmora, name)(plane)
        assert (out[1:-1, 1:-1] == value).all()
        assert np.isnan(out[[0, -1]]).all() and np.isnan(out[:, [0, -1]]).all()


def test_missing_neighbours_count_as_zero_in_sobel_but_blank_the_laplacian():
    x = np.arange(25.0).reshape(5, 5) ** 1.5
    x[2, 2] = np.nan  # a centre: Sobel ignores it, the Laplacian cannot
    x[1, 3] = np.nan  # a neighbour
    s, lap = velmora.sobel_edge_compute(x), velmora.laplacian_compute(x)
    np.testing.assert_array_equal(s, sobel(x))
    assert np.isfinite(s[1:-1, 1:-1]).all()
    assert np.isnan(lap[[1, 2, 2, 2, 3, 1], [2, 1, 2, 3, 2, 3]]).all()
    assert np.isfinite(lap[[1, 3, 3], [1, 1, 3]]).all()


@pytest.mark.parametrize("shape", [(2, 5), (5, 2), (0, 0), (2, 2)])
@pytest.mark.parametrize("name, label", [("sobel_edge_compute", "Sobel"), ("laplacian_compute", "Laplacian")])
def test_edge_filters_need_three_by_three(shape, name, label):
    with pytest.raises(ValueError) as info:
        getattr(velmora, name)(np.ones(shape))
    assert str(info.value) == f"Algorithm error: {label} requires at least 3x3 raster"


# --- every instruction-set variant gives the same bits --------------------------------

OUTPUTS = """
import numpy as np
rng = np.random.default_rng(5)
x = rng.normal(0, 10, (260, 1031)).cumsum(axis=1)
x[rng.random(x.shape) < 0.003] = np.nan
outputs = [getattr(velmora, name)(x, r) for name in %r for r in (1, 3, 8, 21)]
outputs += [velmora.sobel_edge_compute(x), velmora.laplacian_compute(x)]
""" % (MORPH,)


@pytest.mark.parametrize("cap", ["avx2", "baseline"])
def test_instruction_set_variants_and_thread_counts_agree(cap):
    namespace = {"velmora": velmora}
    exec(OUTPUTS, namespace)
    threads = "1" if cap == "baseline" else "3"
    assert digest_in_child(OUTPUTS, VELMORA_MAX_ISA=cap, OMP_NUM_THREADS=threads) == digest(namespace["outputs"])
