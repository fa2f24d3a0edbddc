"""Consumers of D8 routing: watersheds, stream networks, Strahler order, flow
path length, and the wetness indices TWI and HAND computed from a DEM."""
import inspect
import math

import numpy as np
import pytest

import velmora
from conftest import horn_sums, run_checks, scalar_map

SQRT2 = 1.4142135623730951
# D8 codes 1..8: east, then counter-clockwise.
D8 = [(0, 1), (-1, 1), (-1, 0), (-1, -1), (0, -1), (1, -1), (1, 0), (1, 1)]


def receiver(fdir, r, c):
    """The cell that (r, c) drains into, or None where its path ends."""
    k = int(fdir[r, c])
    if not 1 <= k <= 8:
        return None
    nr, nc = r + D8[k - 1][0], c + D8[k - 1][1]
    if 0 <= nr < fdir.shape[0] and 0 <= nc < fdir.shape[1]:
        return nr, nc
    return None


def cells(shape):
    return [(r, c) for r in range(shape[0]) for c in range(shape[1])]


def path(fdir, r, c):
    """The cells of the D8 path from (r, c), and whether it ends (False when it
    runs into a cycle)."""
    seen, walk = set(), []
    cell = (r, c)
    while cell is not None:
        if cell in seen:
            return walk, False
        seen.add(cell)
        walk.append(cell)
        cell = receiver(fdir, *cell)
    return walk, True


def random_codes(rng, shape):
    """Codes 0..10 at random: paths off the grid, into pits, odd codes and cycles."""
    return rng.integers(0, 11, shape).astype(np.uint8)


def terrain(rng, shape, nan_fraction=0.02):
    """Rough relief with pits, a flat patch and scattered NaN cells."""
    dem = rng.normal(0, 1, shape).cumsum(axis=0).cumsum(axis=1) * 0.3 + rng.normal(0, 2, shape)
    if min(shape) > 5:
        dem[2:5, 3:8] = dem[3, 4]
    dem[rng.random(shape) < nan_fraction] = np.nan
    return dem


def routed(dem, cell_size):
    """D8 codes and accumulation of the filled DEM, through the library's own
    (separately tested) filling and routing functions."""
    fdir = velmora.flow_direction_d8(velmora.fill_depressions(dem, cell_size), cell_size)
    return fdir, velmora.flow_accumulation_d8(fdir)


# --- watersheds --------------------------------------------------------------------


def watershed_reference(fdir, pour=None):
    """Labels from where each cell's path goes: without a pour point the label
    of the outlet it ends at (outlets numbered in row-major order), with one
    1 when the path passes through the pour point."""
    labels = np.zeros(fdir.shape)
    if pour is None:
        outlets = [cell for cell in cells(fdir.shape) if receiver(fdir, *cell) is None]
        number = {cell: i + 1 for i, cell in enumerate(outlets)}
    for r, c in cells(fdir.shape):
        walk, ends = path(fdir, r, c)
        if pour is None:
            labels[r, c] = number[walk[-1]] if ends else 0
        else:
            labels[r, c] = 1 if tuple(pour) in walk else 0
    return labels


@pytest.mark.parametrize("shape", [(13, 17), (1, 9), (9, 1)])
def test_watershed_matches_paths(rng, shape):
    for _ in range(3):
        fdir = random_codes(rng, shape)
        out = velmora.watershed_compute(fdir)
        assert out.dtype == np.float64
        np.testing.assert_array_equal(out, watershed_reference(fdir))
        for pour in [(shape[0] - 1, shape[1] - 1), (shape[0] // 2, 0), (0, shape[1] // 2)]:
            if pour != (0, 0):
                np.testing.assert_array_equal(velmora.watershed_compute(fdir, 1.0, *pour),
                                              watershed_reference(fdir, pour))


def test_watershed_of_routed_terrain(rng):
    dem = terrain(rng, (40, 53))
    fdir, _ = routed(dem, 1.0)
    np.testing.assert_array_equal(velmora.watershed_compute(fdir), watershed_reference(fdir))
    np.testing.assert_array_equal(velmora.watershed_compute(fdir, 5.0, 20, 30), watershed_reference(fdir, (20, 30)))


def test_watershed_basins_and_pour_points():
    east = np.ones((4, 6), np.uint8)
    # Each row is a basin draining to its last cell.
    np.testing.assert_array_equal(velmora.watershed_compute(east), np.repeat(np.arange(1.0, 5.0)[:, None], 6, 1))
    # A pour point takes the cells upstream of it, itself included.
    expected = np.zeros((4, 6))
    expected[2, :4] = 1
    np.testing.assert_array_equal(velmora.watershed_compute(east, pour_row=2, pour_col=3), expected)
    # (0, 0) asks for every basin; a pour point off the grid labels nothing.
    np.testing.assert_array_equal(velmora.watershed_compute(east, 1.0, 0, 0), velmora.watershed_compute(east))
    for pour in [(4, 0), (0, 6), (2**64 - 1, 2**64 - 1)]:
        assert not velmora.watershed_compute(east, 1.0, *pour).any()
    # Two cells pointing at each other reach no outlet.
    np.testing.assert_array_equal(velmora.watershed_compute(np.array([[1, 5, 0]], np.uint8)), [[0.0, 0.0, 1.0]])
    assert velmora.watershed_compute(np.zeros((0, 3), np.uint8)).shape == (0, 3)


@pytest.mark.parametrize("kwargs, error", [({"pour_row": -1}, OverflowError), ({"pour_col": 2**64}, OverflowError),
                                           ({"pour_row": 1.5}, TypeError)])
def test_watershed_pour_point_must_be_unsigned(kwargs, error):
    with pytest.raises(error):
        velmora.watershed_compute(np.ones((3, 3), np.uint8), **kwargs)


# --- stream network ----------------------------------------------------------------


@pytest.mark.parametrize("cell_size", [1.0, 30.0])
@pytest.mark.parametrize("threshold", [0.0, -3.0, 1.0, 7.0, 40.0, 1e9, math.nan])
def test_stream_network_marks_cells_at_or_above_threshold(rng, cell_size, threshold):
    dem = terrain(rng, (31, 37))
    _, acc = routed(dem, cell_size)
    out = velmora.stream_network_compute(dem, cell_size, threshold)
    assert out.dtype == np.uint8
    np.testing.assert_array_equal(out, (threshold <= acc).astype(np.uint8))


def test_stream_network_of_a_slope():
    dem = np.array([[5.0, 4.0, 3.0, 2.0, 1.0]])  # too small to fill: codes 1 1 1 1 0
    np.testing.assert_array_equal(velmora.stream_network_compute(dem, threshold=2.0), [[0, 0, 1, 1, 1]])
    np.testing.assert_array_equal(velmora.stream_network_compute(dem), [[0, 0, 0, 0, 0]])
    np.testing.assert_array_equal(velmora.stream_network_compute(np.full((4, 4), np.nan), threshold=0.0),
                                  np.ones((4, 4)))


# --- Strahler order ----------------------------------------------------------------


def strahler_reference(fdir, mask):
    """Strahler's rule, recursively: 1 without stream tributaries, else the
    largest tributary order, plus one when two or more tributaries carry it.
    The codes must be free of cycles."""
    tributaries = {}
    for cell in cells(fdir.shape):
        target = receiver(fdir, *cell)
        if mask[cell] and target is not None and mask[target]:
            tributaries.setdefault(target, []).append(cell)
    memo = {}

    def order(cell):
        if cell not in memo:
            orders = [order(t) for t in tributaries.get(cell, [])]
            top = max(orders, default=1)
            memo[cell] = top + (orders.count(top) >= 2)
        return memo[cell]

    return np.array([[order((r, c)) if mask[r, c] else 0 for c in range(fdir.shape[1])]
                     for r in range(fdir.shape[0])], dtype=np.float64)


@pytest.mark.parametrize("stream_fraction", [0.3, 0.8, 1.0])
def test_strahler_order_matches_reference_on_routed_terrain(rng, stream_fraction):
    dem = terrain(rng, (29, 41))
    fdir, _ = routed(dem, 1.0)
    # Any non-zero value marks a stream.
    mask = np.where(rng.random(dem.shape) < stream_fraction, rng.integers(1, 256, dem.shape), 0).astype(np.uint8)
    out = velmora.strahler_order_compute(fdir, mask)
    np.testing.assert_array_equal(out, strahler_reference(fdir, mask))
    if stream_fraction == 1.0:
        assert out.max() >= 3


def confluence(order_two_first):
    """Three streams meeting at (4, 3) and running south from it: two first-order
    streams and a second-order one (two sources joining at (3, 3)). The
    first-order streams are short (they reach the confluence before the
    second-order one) or long (after it)."""
    fdir = np.zeros((7, 7), np.uint8)
    mask = np.zeros((7, 7), np.uint8)

    def stream(cell, code):
        fdir[cell], mask[cell] = code, 1

    stream((2, 2), 8), stream((2, 4), 6), stream((3, 3), 7)  # the second-order branch
    stream((3, 2), 8), stream((3, 4), 6)  # the first-order ones end here
    if order_two_first:
        for r in (0, 1):
            stream((r, 1), 7), stream((r, 5), 7)
        stream((2, 1), 8), stream((2, 5), 6)
    stream((4, 3), 7), stream((5, 3), 7), stream((6, 3), 7)
    return fdir, mask


@pytest.mark.parametrize("order_two_first", [False, True])
def test_strahler_orders_one_one_two_meeting_give_two(order_two_first):
    fdir, mask = confluence(order_two_first)
    out = velmora.strahler_order_compute(fdir, mask)
    np.testing.assert_array_equal(out, strahler_reference(fdir, mask))
    assert out[3, 3] == 2 and out[3, 2] == out[3, 4] == 1
    assert list(out[4:, 3]) == [2.0, 2.0, 2.0]


def test_strahler_junctions_cycles_and_mask():
    # Two first-order streams join: order 2 below, and a first-order stream
    # joining that leaves it at 2.
    fdir = np.array([[8, 0, 6], [0, 7, 0], [0, 7, 5]], np.uint8)
    mask = np.ones((3, 3), np.uint8)
    mask[0, 1] = mask[1, 0] = mask[1, 2] = mask[2, 0] = 0
    np.testing.assert_array_equal(velmora.strahler_order_compute(fdir, mask),
                                  [[1, 0, 1], [0, 2, 0], [0, 2, 1]])
    # Flow into a cell outside the mask passes nothing on.
    mask[1, 1] = 0
    np.testing.assert_array_equal(velmora.strahler_order_compute(fdir, mask),
                                  [[1, 0, 1], [0, 0, 0], [0, 1, 1]])
    # A two-cell cycle: the cell fed from outside holds that order, the other 0.
    np.testing.assert_array_equal(velmora.strahler_order_compute(np.array([[1, 1, 5]], np.uint8),
                                                                 np.ones((1, 3), np.uint8)), [[1, 1, 0]])


@pytest.mark.parametrize("shapes, message", [
    (((3, 4), (4, 3)), "Raster size mismatch: expected (3, 4), got (4, 3)"),
    (((5, 2), (5, 3)), "Raster size mismatch: expected (5, 2), got (5, 3)"),
])
def test_strahler_order_refuses_arrays_of_different_shapes(shapes, message):
    with pytest.raises(ValueError) as info:
        velmora.strahler_order_compute(np.ones(shapes[0], np.uint8), np.ones(shapes[1], np.uint8))
    assert str(info.value) == message


# --- flow path length ----------------------------------------------------------------


def flow_path_reference(fdir):
    """Per cell: orthogonal and diagonal step counts of its path combined as
    orth + diag x sqrt 2 (inf for a path into a cycle), and the length summed
    step by step."""
    exact = np.zeros(fdir.shape)
    walked = np.zeros(fdir.shape)
    for r, c in cells(fdir.shape):
        walk, ends = path(fdir, r, c)
        if not ends:
            exact[r, c] = walked[r, c] = math.inf
            continue
        diagonal = sum(1 for cell in walk[:-1] if fdir[cell] % 2 == 0)
        exact[r, c] = (len(walk) - 1 - diagonal) + diagonal * SQRT2
        for cell in walk[:-1]:
            walked[r, c] += SQRT2 if fdir[cell] % 2 == 0 else 1.0
    return exact, walked


def test_flow_path_length_matches_step_counts(rng):
    cases = [random_codes(rng, (15, 17)), random_codes(rng, (300, 517)), routed(terrain(rng, (37, 45)), 1.0)[0]]
    for fdir in cases:
        exact, walked = flow_path_reference(fdir)
        out = velmora.flow_path_length_compute(fdir, 30.0)
        np.testing.assert_array_equal(out, exact)
        np.testing.assert_allclose(out, walked, rtol=4e-16 * max(fdir.shape), atol=0)
        assert np.isinf(out).any() == (fdir is not cases[-1])


def test_flow_path_length_simple_paths():
    n = 7
    np.testing.assert_array_equal(velmora.flow_path_length_compute(np.ones((2, n), np.uint8)),
                                  [list(range(n - 1, -1, -1))] * 2)
    r, c = np.mgrid[0:5, 0:6]
    np.testing.assert_array_equal(velmora.flow_path_length_compute(np.full((5, 6), 2, np.uint8)),
                                  SQRT2 * np.minimum(r, 5 - c))
    # Paths end at codes 0 and above 8 and at the edge; such cells have 0.
    np.testing.assert_array_equal(velmora.flow_path_length_compute(np.array([[1, 1, 9, 1, 0, 7]], np.uint8)),
                                  [[2.0, 1.0, 0.0, 1.0, 0.0, 0.0]])


def test_flow_path_length_of_cycles_is_infinite():
    # A cycle and the cells running into it never end.
    fdir = np.array([[7, 5, 5, 0], [1, 3, 0, 0]], np.uint8)
    np.testing.assert_array_equal(velmora.flow_path_length_compute(fdir),
                                  [[math.inf, math.inf, math.inf, 0.0], [math.inf, math.inf, 0.0, 0.0]])
    # A grid of nothing but two-cell cycles returns at once (walking every
    # path to its step limit would take days).
    pairs = np.tile(np.array([1, 5], np.uint8), (1000, 1000))
    assert np.isinf(velmora.flow_path_length_compute(pairs)).all()


# --- HAND ------------------------------------------------------------------------------


def hand_reference(dem, fdir, acc, threshold):
    """Height above the stream cell each path first meets: paths walked one
    by one from every cell with an elevation; walks that end without meeting
    a stream (or exceed the cell count, on a cycle) resolve nothing."""
    rows, cols = dem.shape
    resolved = acc >= threshold
    drain = np.where(resolved, dem, np.nan)
    for start in cells(dem.shape):
        if resolved[start] or math.isnan(dem[start]):
            continue
        walked, cell, level = [], start, None
        while True:
            if resolved[cell]:
                level = drain[cell]
                break
            walked.append(cell)
            if len(walked) > rows * cols:
                break
            cell = receiver(fdir, *cell)
            if cell is None:
                break
        if level is not None:
            for w in walked:
                resolved[w], drain[w] = True, level
    out = np.full(dem.shape, np.nan)
    for cell in cells(dem.shape):
        if resolved[cell] and not math.isnan(dem[cell]):
            d = dem[cell] - drain[cell]
            out[cell] = d if math.isnan(d) else max(0.0, d)
    return out


@pytest.mark.parametrize("shape, cell_size", [((23, 29), 1.0), ((41, 37), 30.0), ((1, 12), 1.0), ((12, 2), 1.0)])
@pytest.mark.parametrize("threshold", [0.0, -1.0, 3.0, 25.0, 1000.0, math.nan])
def test_hand_matches_reference(rng, shape, cell_size, threshold):
    dem = terrain(rng, shape)
    fdir, acc = routed(dem, cell_size)
    out = velmora.hand_compute(dem, cell_size, threshold)
    expected = hand_reference(dem, fdir, acc, threshold)
    np.testing.assert_array_equal(out, expected)
    assert np.isnan(out[np.isnan(dem)]).all()
    if threshold <= 0:
        np.testing.assert_array_equal(out, np.where(np.isnan(dem), np.nan, 0.0))
    if not threshold <= np.nanmax(acc):
        assert np.isnan(out).all()


def test_hand_heights_from_the_unfilled_dem(rng):
    # Cells below the stream cell they drain to (possible, since the DEM is
    # filled only to route the flow) are at 0; the rest measure the unfilled
    # elevation.
    dem = terrain(rng, (30, 30), nan_fraction=0.0)
    dem[10:13, 10:13] -= 8.0  # a deep pit the filling removes
    fdir, acc = routed(dem, 1.0)
    out = velmora.hand_compute(dem, stream_threshold=15.0)
    np.testing.assert_array_equal(out, hand_reference(dem, fdir, acc, 15.0))
    assert (out == 0).sum() > (acc >= 15.0).sum()
    filled = velmora.fill_depressions(dem)
    assert not np.array_equal(out, hand_reference(filled, fdir, acc, 15.0), equal_nan=True)


def test_hand_on_a_row():
    # Codes 1 0 5 5 0 (a pit at 1 and at the end), accumulations 0 3 1 0 0.
    dem = np.array([[3.0, 1.0, 2.0, 5.0, 4.0]])
    np.testing.assert_array_equal(velmora.hand_compute(dem, stream_threshold=2.0), [[2.0, 0.0, 1.0, 4.0, np.nan]])
    dem = np.array([[5.0, 4.0, 3.0, 2.0, 1.0]])
    np.testing.assert_array_equal(velmora.hand_compute(dem, stream_threshold=3.0), [[3.0, 2.0, 1.0, 0.0, 0.0]])


# --- TWI -------------------------------------------------------------------------------


def slope_radians(dem, cell_size):
    """Horn slope in radians; NaN on the border and at windows holding a NaN."""
    out = np.full(dem.shape, np.nan)
    if min(dem.shape) < 3:
        return out
    gx, gy, complete = horn_sums(dem)
    d = abs(cell_size) * 8.0
    p, q = gx / d, gy / d
    out[1:-1, 1:-1] = np.where(complete, scalar_map(math.atan, np.sqrt(p * p + q * q)), np.nan)
    return out


def twi_reference(acc, slope, cell_size):
    def cell(a, b):
        if math.isnan(a) or math.isnan(b):
            return math.nan
        return math.log(((a + 1.0) * abs(cell_size)) / math.tan(max(b, 0.001)))

    return scalar_map(cell, acc, slope)


@pytest.mark.parametrize("shape, cell_size", [((21, 26), 1.0), ((19, 17), 30.0), ((15, 18), -2.5), ((300, 517), 10.0),
                                              ((2, 9), 1.0)])
def test_twi_matches_reference_bit_for_bit(rng, shape, cell_size):
    dem = terrain(rng, shape)
    _, acc = routed(dem, cell_size)
    out = velmora.twi_compute(dem, cell_size)
    expected = twi_reference(acc, slope_radians(dem, cell_size), cell_size)
    np.testing.assert_array_equal(out, expected)
    assert np.isnan(out[[0, -1]]).all() and np.isnan(out[:, [0, -1]]).all()


def test_twi_of_flat_ground_and_of_a_pit():
    # Flat ground counts as a slope of 0.001 radians.
    flat = velmora.twi_compute(np.full((6, 7), 4.0))
    _, acc = routed(np.full((6, 7), 4.0), 1.0)
    alone = (acc == 0)[1:-1, 1:-1]
    assert alone.any()
    assert (flat[1:-1, 1:-1][alone] == math.log(1.0 / math.tan(0.001))).all()
    assert abs(math.log(1.0 / math.tan(0.001)) - 6.9078) < 1e-4
    # The slope is that of the DEM as given: the pit's walls stay steep, though
    # the filled DEM routing the flow is flat there.
    dem = np.full((7, 7), 10.0)
    dem[2:5, 2:5] = 0.0
    _, acc = routed(dem, 1.0)
    np.testing.assert_array_equal(velmora.twi_compute(dem), twi_reference(acc, slope_radians(dem, 1.0), 1.0))


# --- the C++ layer and the Python signatures ------------------------------------------


def test_algorithm_checks(tmp_path):
    run_checks(tmp_path, "networks_checks.cpp", "hydrology/watershed.cpp", "hydrology/streams.cpp",
               "hydrology/flow_path.cpp", "hydrology/hand.cpp", "terrain/twi.cpp")


@pytest.mark.parametrize("fn, args, name", [
    (velmora.watershed_compute, (np.ones((3, 3)),), "fdir"),
    (velmora.strahler_order_compute, (np.ones((3, 3), np.uint8), np.ones((3, 3), bool)), "stream_mask"),
    (velmora.flow_path_length_compute, (np.ones((3, 3), np.int8),), "fdir"),
    (velmora.hand_compute, (np.ones((3, 3)), 1.0, "10"), "stream_threshold"),
    (velmora.stream_network_compute, (np.ones((3, 3), np.uint8),), "dem"),
    (velmora.twi_compute, (np.ones((3, 3)), None), "cell_size"),
])
def test_arguments_of_the_wrong_type_are_named(fn, args, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        fn(*args)


@pytest.mark.parametrize("name, signature, doc", [
    ("twi_compute", "(dem, cell_size=1.0)", "Compute TWI from a DEM (fill → flow_dir → flow_acc → slope → TWI)."),
    ("hand_compute", "(dem, cell_size=1.0, stream_threshold=1000.0)",
     "Compute HAND from a DEM (fill → flow_dir → flow_acc → HAND)."),
    ("stream_network_compute", "(dem, cell_size=1.0, threshold=1000.0)",
     "Extract stream network from flow accumulation."),
    ("watershed_compute", "(fdir, cell_size=1.0, pour_row=0, pour_col=0)",
     "Delineate watershed from D8 flow direction with pour point."),
    ("strahler_order_compute", "(fdir, stream_mask, cell_size=1.0)",
     "Compute Strahler stream order from flow direction and stream mask."),
    ("flow_path_length_compute", "(fdir, cell_size=1.0)", "Compute flow path length from D8 flow direction."),
])
def test_network_signatures_and_docstrings(name, signature, doc):
    fn = getattr(velmora, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == doc
