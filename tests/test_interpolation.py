"""Gridding of scattered points: IDW, nearest and natural neighbour."""
import inspect
import math

import numpy as np
import pytest

import velmora

GRIDDERS = {"idw": velmora.idw_interpolation, "nearest": velmora.nearest_neighbor_interpolation,
            "natural": velmora.natural_neighbor_interpolation}


def centres(rows, cols, cellsize):
    """Cell centres as the grid's transform places them: origin (0, rows x
    cellsize), then (c + 0.5) and (r + 0.5) cell steps."""
    r, c = np.meshgrid(np.arange(rows, dtype=np.float64), np.arange(cols, dtype=np.float64), indexing="ij")
    x = (0.0 + (c + 0.5) * cellsize) + (r + 0.5) * 0.0
    y = (rows * cellsize + (c + 0.5) * 0.0) + (r + 0.5) * -cellsize
    return x, y


def scattered(rng, n, rows, cols, cellsize):
    xy = np.column_stack([rng.uniform(-2, cols + 2, n), rng.uniform(-2, rows + 2, n)]) * cellsize
    return xy, rng.normal(10.0, 3.0, (n, 1))


pow_ufunc = np.frompyfunc(math.pow, 2, 1)


def idw_reference(xy, values, rows, cols, cellsize, power):
    x, y = centres(rows, cols, cellsize)
    sw = np.zeros(x.shape)
    swv = np.zeros(x.shape)
    hit = np.zeros(x.shape, bool)
    hit_value = np.zeros(x.shape)
    with np.errstate(all="ignore"):
        for (px, py), (v,) in zip(xy, values):
            dx, dy = x - px, y - py
            d2 = dx * dx + dy * dy
            first = ~hit & (d2 < 1e-20)
            hit_value[first] = v
            hit |= first
            w = 1.0 / pow_ufunc(np.sqrt(d2), power).astype(np.float64)  # the C library's pow
            sw += w
            swv += w * v
        return np.where(hit, hit_value, np.where(sw > 0, swv / sw, np.nan))


def nearest_reference(xy, values, rows, cols, cellsize):
    x, y = centres(rows, cols, cellsize)
    best = np.full(x.shape, np.finfo(np.float64).max)
    out = np.full(x.shape, np.nan)
    with np.errstate(all="ignore"):
        for (px, py), (v,) in zip(xy, values):
            d2 = (px - x) ** 2 + (py - y) ** 2
            closer = d2 < best  # strictly: the earlier point keeps a tie
            best = np.where(closer, d2, best)
            out = np.where(closer, v, out)
    return out


def natural_reference(xy, values, rows, cols, cellsize, k=20, s=11, batch=1500):
    x, y = (a.ravel() for a in centres(rows, cols, cellsize))
    v = values[:, 0]
    k = min(k, len(xy))
    out = np.empty(x.size)
    with np.errstate(all="ignore"):
        for b0 in range(0, x.size, batch):
            qx, qy = x[b0:b0 + batch, None], y[b0:b0 + batch, None]
            d2 = (xy[None, :, 0] - qx) ** 2 + (xy[None, :, 1] - qy) ** 2
            order = np.argsort(d2, axis=1, kind="stable")[:, :k]  # NaN last, ties by list order
            cd2 = np.take_along_axis(d2, order, axis=1)
            px, py, pv = xy[order, 0], xy[order, 1], v[order]
            half = np.sqrt(cd2[:, -1]) * 0.6
            step = 2.0 * half / (s - 1)
            steps = np.arange(s, dtype=np.float64)
            sx = (qx - half[:, None]) + steps[None, :] * step[:, None]  # (M, s) columns
            sy = (qy - half[:, None]) + steps[None, :] * step[:, None]  # (M, s) rows
            dx2 = (px[:, :, None] - sx[:, None, :]) ** 2  # (M, k, b)
            dy2 = (py[:, :, None] - sy[:, None, :]) ** 2  # (M, k, a)
            d = dx2[:, :, None, :] + dy2[:, :, :, None]  # (M, k, a, b)
            owner = np.argmin(d, axis=1)  # first minimum: the nearer-ranked candidate
            dmin = np.min(d, axis=1)
            dc = (qx[:, :, None] - sx[:, None, :]) ** 2 + (qy[:, :, None] - sy[:, :, None]) ** 2
            stolen = dmin > dc
            counts = np.stack([(stolen & (owner == j)).sum(axis=(1, 2)) for j in range(k)], axis=1)
            total = counts.sum(axis=1)
            num = np.zeros(len(qx))
            den = np.zeros(len(qx))
            for j in range(k):
                wj = counts[:, j] / np.maximum(total, 1)
                num = np.where(counts[:, j] > 0, num + wj * pv[:, j], num)
                den = np.where(counts[:, j] > 0, den + wj, den)
            value = np.where(total > 0, num / den, pv[:, 0])
            value = np.where(step < 1e-15, pv[:, 0], value)
            out[b0:b0 + batch] = np.where(cd2[:, 0] < 1e-20, pv[:, 0], value)
    return out.reshape(rows, cols)


def test_signatures_and_docstrings():
    assert str(inspect.signature(velmora.idw_interpolation)) == (
        "(points_xy, values, grid_rows=100, grid_cols=100, cellsize=1.0, power=2.0)")
    for name in ("nearest_neighbor_interpolation", "natural_neighbor_interpolation"):
        assert str(inspect.signature(getattr(velmora, name))) == "(points_xy, values, grid_rows=100, grid_cols=100, cellsize=1.0)"
    assert velmora.idw_interpolation.__doc__.endswith(
        "IDW interpolation from scattered points to a raster grid.\n"
        "Points given as (N,2) array of (x,y) coords, values as (N,) array.")


@pytest.mark.parametrize("power", [2.0, 1.0, 0.0, 1.7])
def test_idw_matches_weighted_mean_in_list_order(rng, power):
    rows, cols, cs = 150, 1100, 0.37
    xy, values = scattered(rng, 10, rows, cols, cs)
    x, y = centres(rows, cols, cs)
    xy[3] = xy[6] = x[40, 7], y[40, 7]  # two exact hits of one cell: the first wins
    expected = idw_reference(xy, values, rows, cols, cs, power)
    np.testing.assert_array_equal(velmora.idw_interpolation(xy, values, rows, cols, cs, power), expected)
    assert expected[40, 7] == values[3, 0]
    if power == 2.0:
        # The grid holds weights where 1 / pow(s, 2) and 1 / (s * s) differ.
        x, y = centres(rows, cols, cs)
        s = np.sqrt((x - xy[0, 0]) ** 2 + (y - xy[0, 1]) ** 2)
        assert np.count_nonzero(1.0 / (s * s) != 1.0 / pow_ufunc(s, 2.0).astype(np.float64)) > 10


def test_idw_nan_point_is_loud():
    """A NaN coordinate poisons every cell but the exact hits of earlier points."""
    xy = np.array([[0.5, 2.5], [np.nan, 1.0], [2.0, 2.0]])
    values = np.array([[4.0], [1.0], [2.0]])
    out = velmora.idw_interpolation(xy, values, 3, 3)
    assert out[0, 0] == 4.0 and np.isnan(np.delete(out.ravel(), 0)).all()
    assert velmora.idw_interpolation(xy, values, 3, 3, power=0.0)[1, 1] == 7.0 / 3.0


def lattice(rng, n, rows, cols, cellsize):
    """Points on the cell corners, so that many cells have several nearest
    points at exactly one distance; some repeated with other values, some
    without a position."""
    xy = np.column_stack([rng.integers(0, cols + 1, n), rng.integers(0, rows + 1, n)]).astype(np.float64) * cellsize
    xy = np.r_[xy, xy[: n // 10]]
    values = rng.normal(0.0, 1.0, (len(xy), 1))
    xy[5, 0] = np.nan
    xy[7] = [np.inf, 3.0]
    return xy, values


def test_nearest_matches_first_strictly_nearest(rng):
    rows, cols, cs = 200, 1100, 0.5
    xy, values = lattice(rng, 600, rows, cols, cs)
    np.testing.assert_array_equal(velmora.nearest_neighbor_interpolation(xy, values, rows, cols, cs),
                                  nearest_reference(xy, values, rows, cols, cs))


def test_nearest_far_outside_and_unreachable_points():
    xy = np.array([[np.nan, 0.0], [np.inf, np.inf], [1e200, 1e200]])
    out = velmora.nearest_neighbor_interpolation(xy, np.ones((3, 1)), 2, 2)
    assert np.isnan(out).all()  # no point lies nearer than the largest finite distance


@pytest.mark.parametrize("points", ["scattered", "lattice", "finite lattice", "few"])
def test_natural_neighbor_matches_sampled_sibson_weights(rng, points):
    """"few" has 7 points close together, so every point is a candidate (an
    odd number of them) and each one owns samples of many cells. "finite
    lattice" drops the lattice's points without a finite position: equal
    distances must still rank by list order when every distance is finite."""
    rows, cols, cs = 48, 1100, 1.3
    if points == "scattered":
        xy, values = scattered(rng, 300, rows, cols, cs)
    elif points == "few":
        rows, cols = 40, 64
        xy, values = rng.uniform(20, 40, (7, 2)) * cs, rng.normal(0, 1, (7, 1))
    else:
        xy, values = lattice(rng, 250, rows, cols, cs)
        if points == "finite lattice":
            keep = np.isfinite(xy).all(axis=1)
            xy, values = xy[keep], values[keep]
    expected = natural_reference(xy, values, rows, cols, cs)
    np.testing.assert_array_equal(velmora.natural_neighbor_interpolation(xy, values, rows, cols, cs), expected)


@pytest.mark.parametrize("odd", [np.nan, np.inf])
def test_natural_neighbor_ranks_points_without_position_last(odd):
    """With fewer than 20 points every point is a candidate; a NaN or
    infinite distance ranks last, the sampling square becomes NaN and no
    sample is taken: every cell gets its nearest point's value."""
    xy = np.array([[odd, 1.0], [0.2, 0.3], [3.6, 0.4], [2.7, 1.1], [1.4, 2.9]])
    values = np.array([[9.0], [1.0], [8.0], [2.0], [3.0]])
    out = velmora.natural_neighbor_interpolation(xy, values, 4, 5)
    np.testing.assert_array_equal(out, natural_reference(xy, values, 4, 5, 1.0))
    np.testing.assert_array_equal(out, nearest_reference(xy, values, 4, 5, 1.0))


@pytest.mark.parametrize("nudge", [0, 1])
def test_natural_neighbor_takes_only_samples_strictly_nearer_to_the_centre(nudge):
    """The fourth point mirrors the centre of cell (1, 1) across the sample
    column 6 of its square, so the whole column is exactly as far from the
    centre as from that point and is not taken; with the point moved out by
    one ulp, the column lies nearer to the centre by a hair and is taken."""
    x, y = (a[1, 1] for a in centres(3, 4, 1.0))
    far = np.array([[x - 2.5, y + 1.75], [x + 0.25, y - 3.0], [x - 1.0, y - 2.25]])
    half = np.sqrt(((far[0] - [x, y]) ** 2).sum()) * 0.6  # the farthest of the four sets the square
    sx = (x - half) + 6 * (2.0 * half / 10)
    mirror = 2 * sx - x
    xy = np.r_[far, [[np.nextafter(mirror, np.inf) if nudge else mirror, y]]]
    tied = (xy[3, 0] - sx) ** 2 == (x - sx) ** 2
    assert tied == (not nudge)  # in every row of the column, since the point lies level with the centre
    values = np.array([[1.0], [2.0], [4.0], [8.0]])
    np.testing.assert_array_equal(velmora.natural_neighbor_interpolation(xy, values, 3, 4),
                                  natural_reference(xy, values, 3, 4, 1.0))


def test_natural_neighbor_worked_cases():
    xy = np.array([[0.2, 0.3], [2.7, 1.1], [1.4, 2.9]])
    same = np.full((3, 1), 4.5)
    # Equal values give that value up to the rounding of (sum w v) / (sum w).
    np.testing.assert_allclose(velmora.natural_neighbor_interpolation(xy, same, 5, 6), 4.5, rtol=4e-16, atol=0)
    on_centre = np.array([[0.5, 2.5], [2.0, 2.0], [0.0, 0.0]])
    out = velmora.natural_neighbor_interpolation(on_centre, np.array([[7.0], [1.0], [2.0]]), 3, 3)
    assert out[0, 0] == 7.0 and not np.isnan(out).any()
    with pytest.raises(ValueError, match="^Algorithm error: Natural Neighbor requires at least 3 points$"):
        velmora.natural_neighbor_interpolation(xy[:2], same[:2])


@pytest.mark.parametrize("name", GRIDDERS)
def test_front_end_errors_in_order(name):
    fn = GRIDDERS[name]
    xy, values = np.zeros((4, 2)), np.zeros((4, 1))
    cases = [
        ((np.zeros((4, 3)), np.zeros((5, 2))), "points_xy must have shape \\(N, 2\\)"),
        ((xy, np.zeros((4, 2))), "values must have shape \\(N, 1\\)"),
        ((xy, np.zeros((3, 1))), "values must have shape \\(N, 1\\)"),
        ((np.zeros((8, 2))[::2], np.zeros((5, 1))), "values must have shape \\(N, 1\\)"),
        ((np.zeros((8, 2))[::2], np.zeros((8, 1))[::2]), "points_xy must be contiguous"),
        ((xy, np.zeros((8, 1))[::2]), "values must be contiguous"),
        ((np.zeros((0, 2)), np.zeros((0, 1))), "^Algorithm error: No sample points provided$"),
    ]
    for args, message in cases:
        with pytest.raises(ValueError, match=message):
            fn(*args)
    with pytest.raises(TypeError, match="argument 'values'"):
        fn(xy, np.zeros(4))


@pytest.mark.parametrize("name", GRIDDERS)
def test_grid_size_is_checked_before_any_work(name):
    fn = GRIDDERS[name]
    xy, values = np.array([[0.2, 0.3], [2.7, 1.1], [1.4, 2.9]]), np.ones((3, 1))
    assert fn(xy, values, 2**40, 0).shape == (2**40, 0)  # at once, not 2^40 empty rows
    assert fn(xy, values, 0, 7).shape == (0, 7)
    assert fn(np.zeros((0, 2)), np.zeros((0, 1)), 0, 5).shape == (0, 5)
    for rows, cols in [(2**31, 2**31), (2**64 - 1, 2)]:
        with pytest.raises(ValueError, match="too large"):
            fn(xy, values, rows, cols)
    with pytest.raises(ValueError, match="points_xy must have shape"):  # the front end's own checks come first
        fn(np.zeros((3, 3)), values, 2**31, 2**31)


@pytest.mark.parametrize("name", GRIDDERS)
def test_fortran_order_points_give_the_same_grid(rng, name):
    xy, values = scattered(rng, 40, 30, 50, 1.0)
    expected = GRIDDERS[name](xy, values, 30, 50)
    np.testing.assert_array_equal(GRIDDERS[name](np.asfortranarray(xy), values, 30, 50), expected)
    assert not np.isnan(expected).any()
