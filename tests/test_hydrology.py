"""Depression filling and D8 flow routing."""
import heapq
import inspect
import math

import numpy as np
import pytest

import velmora
from conftest import SANITIZED, digest, digest_in_child

SQRT2 = 1.4142135623730951
# The scan order of the fillers: row by row from the row above.
SCAN = [(-1, -1, SQRT2), (-1, 0, 1.0), (-1, 1, SQRT2), (0, -1, 1.0), (0, 1, 1.0), (1, -1, SQRT2), (1, 0, 1.0),
        (1, 1, SQRT2)]
# D8 codes 1..8: east, then counter-clockwise.
D8 = [(0, 1, 1.0), (-1, 1, SQRT2), (-1, 0, 1.0), (-1, -1, SQRT2), (0, -1, 1.0), (1, -1, SQRT2), (1, 0, 1.0),
      (1, 1, SQRT2)]
MARKER = 8.988465674311579e307


def terrain(rng, shape, nan_fraction=0.02, flats=True):
    """Rough relief with pits, flat patches and scattered NaN cells."""
    dem = rng.normal(0, 1, shape).cumsum(axis=0).cumsum(axis=1) * 0.3 + rng.normal(0, 2, shape)
    if flats:
        dem[2:5, 3:8] = dem[3, 4]
        dem[-6:-3, -9:-4] = 1.5
    dem[rng.random(shape) < nan_fraction] = np.nan
    return dem


def two_pass_fill(dem, cell_size, min_slope=0.01):
    """The gradient filler as sweeps forward and backward until nothing
    changes, directly from its definition."""
    rows, cols = dem.shape
    w = dem.copy()
    if rows < 3 or cols < 3:
        return w
    interior = ~np.isnan(dem)
    interior[0, :] = interior[-1, :] = interior[:, 0] = interior[:, -1] = False
    w[interior] = MARKER
    step = min_slope * abs(cell_size)
    inc = [step * f for _, _, f in SCAN]
    forward = [(r, c) for r in range(1, rows - 1) for c in range(1, cols - 1)]
    changed = True
    while changed:
        changed = False
        for order in (forward, forward[::-1]):
            for r, c in order:
                changed |= lower_toward_neighbours(w, dem, r, c, inc)
    return w


def lower_toward_neighbours(w, dem, r, c, inc):
    """One step of the sweeps at (r, c): the cell comes down to its own value
    or to its least neighbour level plus the increment; True when it moved."""
    z, cur = dem[r, c], w[r, c]
    if math.isnan(z) or cur <= z:
        return False
    moved = False
    for k, (dr, dc, _) in enumerate(SCAN):
        n = w[r + dr, c + dc]
        if math.isnan(n) or n >= MARKER:
            continue
        t = n + inc[k]
        if z >= t:
            w[r, c] = z
            return True
        if cur > t:
            w[r, c] = cur = t
            moved = True
    return moved


def flood_reference(dem, epsilon):
    """Priority flood from the valid ring cells with Python's heap (the values
    do not depend on the order of equal levels)."""
    rows, cols = dem.shape
    out = dem.copy()
    closed = np.isnan(dem)
    heap = []
    for r in range(rows):
        for c in range(cols):
            if (r in (0, rows - 1) or c in (0, cols - 1)) and not closed[r, c]:
                closed[r, c] = True
                heapq.heappush(heap, (dem[r, c], r, c))
    while heap:
        e, r, c = heapq.heappop(heap)
        for dr, dc, _ in SCAN:
            nr, nc = r + dr, c + dc
            if 0 <= nr < rows and 0 <= nc < cols and not closed[nr, nc]:
                closed[nr, nc] = True
                out[nr, nc] = max(e + epsilon, dem[nr, nc])
                heapq.heappush(heap, (out[nr, nc], nr, nc))
    assert closed.all()  # no region cut off from the ring
    return out


FLOODS = [(velmora.priority_flood_fill, 1e-5), (velmora.priority_flood_flat_compute, 0.0)]


# --- filling -----------------------------------------------------------------------


@pytest.mark.parametrize("shape, cell_size", [((12, 15), 1.0), ((20, 17), 30.0), ((9, 31), 0.5), ((25, 25), 0.0)])
def test_gradient_fill_equals_the_sweeping_iteration(rng, shape, cell_size):
    for _ in range(3):
        dem = terrain(rng, shape)
        expected = two_pass_fill(dem, cell_size)
        assert not np.any(expected == MARKER)  # no cut-off region here
        np.testing.assert_array_equal(velmora.fill_depressions(dem, cell_size), expected)


@pytest.mark.parametrize("fn, epsilon", FLOODS)
@pytest.mark.parametrize("shape", [(14, 19), (97, 131)])
def test_priority_floods_match_reference(rng, fn, epsilon, shape):
    dem = terrain(rng, shape, nan_fraction=0.01)
    np.testing.assert_array_equal(fn(dem, 7.0), flood_reference(dem, epsilon))


def test_filling_a_one_cell_pit():
    dem = np.full((3, 3), 10.0)
    dem[1, 1] = 9.0
    assert velmora.fill_depressions(dem)[1, 1] == 10.01
    assert velmora.priority_flood_fill(dem)[1, 1] == 10.00001
    assert velmora.priority_flood_flat_compute(dem)[1, 1] == 10.0


@pytest.mark.parametrize("fn", [velmora.fill_depressions, velmora.priority_flood_fill,
                                velmora.priority_flood_flat_compute])
def test_filling_keeps_the_ring_nan_and_small_grids(rng, fn):
    dem = terrain(rng, (30, 40))
    out = fn(dem, 3.0)
    ring = np.ones(dem.shape, bool)
    ring[1:-1, 1:-1] = False
    np.testing.assert_array_equal(out[ring], dem[ring])
    np.testing.assert_array_equal(np.isnan(out), np.isnan(dem))
    assert np.all(out[~np.isnan(dem)] >= dem[~np.isnan(dem)])
    for shape in [(0, 0), (2, 7), (7, 2), (1, 1)]:
        small = rng.random(shape)
        np.testing.assert_array_equal(fn(small), small)


def test_a_flat_draining_to_one_outlet_rises_in_steps_or_stays_flat():
    dem = np.full((3, 6), 9.0)
    dem[1, 1:5] = 5.0
    dem[1, 0] = 4.0  # the outlet
    np.testing.assert_array_equal(velmora.priority_flood_flat_compute(dem), dem)
    expected = [5.0]
    for _ in range(3):
        expected.append(expected[-1] + 1e-5)
    np.testing.assert_array_equal(velmora.priority_flood_fill(dem)[1, 1:5], expected)


@pytest.mark.parametrize("fn", [velmora.fill_depressions, velmora.priority_flood_fill,
                                velmora.priority_flood_flat_compute])
def test_a_basin_cut_off_by_missing_cells_drains_to_its_border(rng, fn):
    # A clipped basin: valid cells surrounded by NaN drain to the cells next to
    # the NaN, exactly as the same basin on its own grid drains to its ring.
    basin = terrain(rng, (15, 18), nan_fraction=0.0)
    dem = np.full((25, 30), np.nan)
    dem[0, :] = 50.0  # a ring-connected strip outside the moat
    dem[5:20, 6:24] = basin
    out = fn(dem, 2.0)
    np.testing.assert_array_equal(out[5:20, 6:24], fn(basin, 2.0))
    assert not np.any(out == MARKER)
    np.testing.assert_array_equal(out[0], dem[0])


def test_huge_and_infinite_values_get_their_true_filled_values():
    walled = np.full((5, 5), np.inf)
    walled[1:4, 1:4] = 1.0
    for fn in (velmora.fill_depressions, velmora.priority_flood_fill, velmora.priority_flood_flat_compute):
        assert np.all(fn(walled)[1:4, 1:4] == np.inf)
    dem = np.zeros((5, 5))
    dem[2, 2] = 1e308
    dem[1, 1] = np.inf
    out = velmora.fill_depressions(dem)
    assert out[2, 2] == 1e308 and out[1, 1] == np.inf and out[1, 2] == 0.01
    # A pit whose filled level passes the filler's internal marker.
    deep = np.full((3, 3), 8.9e307)
    deep[1, 1] = 0.0
    assert velmora.fill_depressions(deep, 1e300)[1, 1] == 8.9e307 + 0.01 * 1e300


@pytest.mark.parametrize("cell_size", [np.inf, -np.inf, np.nan])
def test_non_finite_cell_size_leaves_outlets_and_no_result_elsewhere(rng, cell_size):
    dem = terrain(rng, (12, 14))
    out = velmora.fill_depressions(dem, cell_size)
    ring = np.ones(dem.shape, bool)
    ring[1:-1, 1:-1] = False
    np.testing.assert_array_equal(out[ring], dem[ring])
    assert np.all(np.isnan(out[~ring]))


def cut_off_outlets(dem, done):
    """Valid cells not yet reached that touch a missing cell (diagonally too),
    in row-major order: the outlets of regions cut off from the ring."""
    rows, cols = dem.shape
    return [(r, c) for r in range(rows) for c in range(cols)
            if not done[r, c] and not math.isnan(dem[r, c])
            and any(0 <= r + dr < rows and 0 <= c + dc < cols and math.isnan(dem[r + dr, c + dc])
                    for dr, dc, _ in SCAN)]


def flood_with_cut_off_reference(dem, epsilon):
    """The priority flood from the ring, then from the outlets of the regions
    it did not reach."""
    rows, cols = dem.shape
    out, closed = dem.copy(), np.isnan(dem)

    def flood(seeds):
        heap = []
        for r, c in seeds:
            closed[r, c] = True
            heapq.heappush(heap, (out[r, c], r, c))
        while heap:
            e, r, c = heapq.heappop(heap)
            for dr, dc, _ in SCAN:
                nr, nc = r + dr, c + dc
                if 0 <= nr < rows and 0 <= nc < cols and not closed[nr, nc]:
                    closed[nr, nc] = True
                    out[nr, nc] = max(e + epsilon, dem[nr, nc])
                    heapq.heappush(heap, (out[nr, nc], nr, nc))

    flood([(r, c) for r in range(rows) for c in range(cols)
           if (r in (0, rows - 1) or c in (0, cols - 1)) and not closed[r, c]])
    flood(cut_off_outlets(dem, closed))
    assert closed.all()
    return out


def gradient_fill_with_cut_off_reference(dem, cell_size):
    """The sweeping iteration, then again with the cut-off regions' cells next
    to a missing cell fixed at their own values."""
    w = two_pass_fill(dem, cell_size)
    stuck = w == MARKER
    if not stuck.any():
        return w
    rows, cols = dem.shape
    step = 0.01 * abs(cell_size)
    inc = [step * f for _, _, f in SCAN]
    for r, c in cut_off_outlets(dem, ~stuck):
        w[r, c] = dem[r, c]
    changed = True
    while changed:
        changed = False
        order = [(r, c) for r in range(1, rows - 1) for c in range(1, cols - 1) if stuck[r, c]]
        for cells in (order, order[::-1]):
            for r, c in cells:
                changed |= lower_toward_neighbours(w, dem, r, c, inc)
    return w


def terrain_with_cut_off_basin(rng, shape):
    dem = terrain(rng, shape, nan_fraction=0.01)
    rows, cols = shape
    dem[rows // 3:rows // 3 + 12, cols // 2:cols // 2 + 15] = np.nan  # a hole
    dem[rows // 2 - 20:rows // 2 + 20, cols // 4 - 20] = np.nan        # a ring of missing cells ...
    dem[rows // 2 - 20:rows // 2 + 20, cols // 4 + 20] = np.nan
    dem[rows // 2 - 20, cols // 4 - 20:cols // 4 + 21] = np.nan
    dem[rows // 2 + 20, cols // 4 - 20:cols // 4 + 21] = np.nan        # ... around a basin with a pit
    dem[rows // 2, cols // 4] = np.nanmin(dem) - 5.0
    return dem


@pytest.mark.parametrize("fn, epsilon", FLOODS)
def test_floods_of_a_large_grid_with_holes_flats_and_a_cut_off_basin(rng, fn, epsilon):
    dem = terrain_with_cut_off_basin(rng, (260, 1100))
    np.testing.assert_array_equal(fn(dem), flood_with_cut_off_reference(dem, epsilon))


def test_gradient_fill_of_a_grid_with_holes_flats_and_a_cut_off_basin(rng):
    dem = terrain_with_cut_off_basin(rng, (120, 180))
    np.testing.assert_array_equal(velmora.fill_depressions(dem, 2.0), gradient_fill_with_cut_off_reference(dem, 2.0))


SERPENTINE = """
import numpy as np
rng = np.random.default_rng(21)
rows, cols = 256, 48
# Rough walls near 100 around a corridor of low cells that runs down and up
# the grid four times, open to the ring only at its start: its filled levels
# come from that one outlet along the whole corridor, across every seam
# between rows flooded apart. Missing cells wall the corridor in its middle
# stretch, so parts of it are reached only through other rows.
dem = 100.0 + rng.random((rows, cols))
corridors = range(4, 36, 8)
for k, c in enumerate(corridors):
    dem[16:rows - 16, c:c + 2] = rng.random((rows - 32, 2))
    dem[40:rows - 40, c - 1] = dem[40:rows - 40, c + 2] = np.nan
    if k + 1 < len(corridors):
        r = rows - 18 if k % 2 == 0 else 16
        dem[r:r + 2, c:c + 10] = rng.random((2, 10))
dem[0:16, 4:6] = 0.5
dem[100, 12], dem[150, 20] = np.inf, -np.inf
# A basin walled by missing cells across the middle rows: cut off.
dem[100:160, 38:46] = rng.random((60, 8))
dem[100, 38:46] = dem[159, 38:46] = dem[100:160, 38] = dem[100:160, 45] = np.nan
"""


@pytest.mark.parametrize("threads", ["1", "4"])
def test_gradient_fill_of_a_serpentine_corridor_at_any_thread_count(threads):
    namespace = {"np": np}
    exec(SERPENTINE, namespace)
    dem = namespace["dem"]
    expected = gradient_fill_with_cut_off_reference(dem, 1.0)
    assert expected[200, 28] < 20  # filled along the corridor, not over its walls
    code = SERPENTINE + "outputs = [velmora.fill_depressions(dem), velmora.flow_accumulation_mfd_compute(dem)]\n"
    namespace = {"velmora": velmora, "np": np}
    exec(code, namespace)
    np.testing.assert_array_equal(namespace["outputs"][0], expected)
    assert digest_in_child(code, OMP_NUM_THREADS=threads) == digest(namespace["outputs"])


def test_cells_touching_a_missing_cell_only_diagonally_are_outlets():
    # (3, 3) sits in a cross of 5s whose diagonal neighbours are missing.
    dem = np.full((7, 7), np.nan)
    dem[0, :] = 50
    dem[2, 3] = dem[4, 3] = dem[3, 2] = dem[3, 4] = 5
    dem[3, 3] = 1
    for fn in (velmora.fill_depressions, velmora.priority_flood_fill, velmora.priority_flood_flat_compute,
               velmora.breach_fill):
        assert fn(dem)[3, 3] == 1.0, fn.__name__


def test_the_search_for_cut_off_outlets_reaches_the_last_interior_row():
    dem = np.full((5, 5), np.nan)
    dem[1:4, 1:4] = 9
    dem[2, 2] = 5
    dem[3, 3] = 1
    out = velmora.fill_depressions(dem)
    assert (out[3, 3], out[2, 2]) == (1.0, 5.0)


# --- D8 flow direction and accumulation -----------------------------------------------


def flow_direction_reference(dem, cell_size):
    rows, cols = dem.shape
    padded = np.full((rows + 2, cols + 2), np.nan)
    padded[1:-1, 1:-1] = dem
    best = np.zeros(dem.shape, np.uint8)
    best_drop = np.zeros(dem.shape)
    with np.errstate(invalid="ignore"):
        for code, (dr, dc, f) in enumerate(D8, start=1):
            v = padded[1 + dr:1 + dr + rows, 1 + dc:1 + dc + cols]
            drop = (dem - v) / (f * abs(cell_size))
            better = drop > best_drop  # NaN drops never win
            best[better] = code
            best_drop[better] = drop[better]
    best[np.isnan(dem)] = 0
    return best


@pytest.mark.parametrize("shape, cell_size", [((40, 50), 1.0), ((300, 517), 30.0)])
def test_flow_direction_matches_reference(rng, shape, cell_size):
    dem = terrain(rng, shape)
    dem = np.round(dem, 1)  # ties between equal drops
    out = velmora.flow_direction_d8(dem, cell_size)
    assert out.dtype == np.uint8
    np.testing.assert_array_equal(out, flow_direction_reference(dem, cell_size))


@pytest.mark.parametrize(
    "east, south, code",
    [(-1, 0, 1), (-1, 1, 2), (0, 1, 3), (1, 1, 4), (1, 0, 5), (1, -1, 6), (0, -1, 7), (-1, -1, 8)],
)
def test_flow_direction_of_planes_in_the_eight_directions(east, south, code):
    r, c = np.mgrid[0:5, 0:5].astype(float)
    out = velmora.flow_direction_d8(east * c + south * r)
    assert out[2, 2] == code


def test_flow_direction_edges_ties_and_diagonals():
    east = np.tile(-np.arange(6.0), (4, 1))
    out = velmora.flow_direction_d8(east)
    assert np.all(out[:, :-1] == 1) and np.all(out[:, -1] == 0)
    dem = np.full((3, 3), 5.0)
    dem[1, 2] = dem[2, 1] = 4.0  # east and south drop alike: east wins
    assert velmora.flow_direction_d8(dem)[1, 1] == 1
    dem = np.full((3, 3), 5.0)
    dem[0, 2] = dem[2, 2] = 4.0  # north-east and south-east alike
    assert velmora.flow_direction_d8(dem)[1, 1] == 2
    for diagonal, code in [(1.5, 8), (1.4, 7)]:
        dem = np.full((3, 3), 5.0)
        dem[2, 1] = 4.0
        dem[2, 2] = 5.0 - diagonal
        assert velmora.flow_direction_d8(dem)[1, 1] == code
    assert np.all(velmora.flow_direction_d8(np.ones((4, 4))) == 0)
    dem = np.arange(9.0).reshape(3, 3)
    dem[0, 0] = np.nan
    out = velmora.flow_direction_d8(dem)
    assert out[0, 0] == 0 and out[1, 1] != 4  # nothing flows into a missing cell


def accumulation_reference(codes):
    """Counts, for every cell, the other cells whose paths pass through it; a
    path ends in the first cell of a cycle it enters."""
    rows, cols = codes.shape

    def target(r, c):
        k = codes[r, c]
        if not 1 <= k <= 8:
            return None
        dr, dc, _ = D8[k - 1]
        return (r + dr, c + dc) if 0 <= r + dr < rows and 0 <= c + dc < cols else None

    def on_cycle(r, c):
        seen, t = set(), target(r, c)
        while t is not None and t not in seen:
            if t == (r, c):
                return True
            seen.add(t)
            t = target(*t)
        return False

    cyclic = {(r, c) for r in range(rows) for c in range(cols) if on_cycle(r, c)}
    acc = np.zeros(codes.shape)
    for r in range(rows):
        for c in range(cols):
            if (r, c) in cyclic:
                continue
            t = target(r, c)
            while t is not None:
                acc[t] += 1
                if t in cyclic:
                    break
                t = target(*t)
    return acc


def passed_down_counts(codes):
    """Counts of an acyclic routing, by passing every cell's unit down one
    step at a time with whole-array operations until nothing moves."""
    rows, cols = codes.shape
    r, c = np.indices(codes.shape)
    receiver = np.full(codes.shape, -1)
    for k, (dr, dc, _) in enumerate(D8, 1):
        tr, tc = r + dr, c + dc
        ok = (codes == k) & (tr >= 0) & (tr < rows) & (tc >= 0) & (tc < cols)
        receiver[ok] = (tr * cols + tc)[ok]
    receiver = receiver.ravel()
    routed = receiver >= 0
    moving, acc = np.ones(codes.size), np.zeros(codes.size)
    for _ in range(codes.size + 1):
        moving = np.bincount(receiver[routed], weights=moving[routed], minlength=codes.size)
        if not moving.any():
            return acc.reshape(codes.shape)
        acc += moving
    raise AssertionError("the routing has a cycle")


def test_flow_accumulation_matches_reference_with_cycles_and_odd_codes(rng):
    codes = rng.integers(0, 12, (30, 40)).astype(np.uint8)
    codes[rng.random(codes.shape) < 0.05] = 200
    codes[5, 5], codes[5, 6] = 1, 5  # two cells pointing at each other
    np.testing.assert_array_equal(velmora.flow_accumulation_d8(codes, 5.0), accumulation_reference(codes))


def test_flow_accumulation_of_routed_terrain(rng):
    dem = terrain(rng, (300, 517))
    codes = velmora.flow_direction_d8(velmora.fill_depressions(dem))
    acc = velmora.flow_accumulation_d8(codes)
    np.testing.assert_array_equal(acc, passed_down_counts(codes))
    # Conservation: every cell's count is one more than the inflow it passes on.
    inflow = np.zeros(codes.shape)
    rows, cols = codes.shape
    for code, (dr, dc, _) in enumerate(D8, start=1):
        r, c = np.nonzero(codes == code)
        inside = (r + dr >= 0) & (r + dr < rows) & (c + dc >= 0) & (c + dc < cols)
        np.add.at(inflow, (r[inside] + dr, c[inside] + dc), acc[r[inside], c[inside]] + 1)
    np.testing.assert_array_equal(acc, inflow)


def test_flow_accumulation_simple_cases():
    np.testing.assert_array_equal(velmora.flow_accumulation_d8(np.ones((1, 6), np.uint8)), [[0, 1, 2, 3, 4, 5]])
    assert np.all(velmora.flow_accumulation_d8(np.zeros((4, 4), np.uint8)) == 0)
    assert np.all(velmora.flow_accumulation_d8(np.full((3, 3), 9, np.uint8)) == 0)
    with pytest.raises(TypeError, match="argument 'fdir'"):
        velmora.flow_accumulation_d8(np.ones((3, 3)))


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("fill_depressions", "(dem, cell_size=1.0)", "Fill sinks (depressions) in a DEM."),
        ("priority_flood_fill", "(dem, cell_size=1.0)", "Priority-flood depression filling (Barnes 2014)."),
        ("priority_flood_flat_compute", "(dem, cell_size=1.0)", "Priority-flood with flat resolution."),
        ("flow_direction_d8", "(dem, cell_size=1.0)", "Compute D8 flow direction. Returns u8 direction codes."),
        ("flow_accumulation_d8", "(fdir, cell_size=1.0)", "Compute flow accumulation from D8 flow direction raster."),
    ],
)
def test_hydrology_signatures_and_docstrings(name, signature, doc):
    fn = getattr(velmora, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == doc


PEAK_SCRIPT = """
import sys, numpy as np, velmora
def resident(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith(field + ":"))
n = 2100  # grids above the C library's largest mmap threshold (32 MiB), so every freed grid leaves the process
rng = np.random.default_rng(5)
dem = rng.normal(0, 1, (n, n)).cumsum(axis=0).cumsum(axis=1) * 0.05
dem[n // 4:n // 2, n // 4:n // 2] = np.percentile(dem, 30)  # a large flat lake
codes = np.load(sys.argv[1])
streams = (codes % 3 == 0).astype(np.uint8)
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")
before = resident("VmRSS")
out = velmora.{call}
print((resident("VmHWM") - before) / dem.nbytes)
"""


@pytest.mark.skipif(not __import__("os").path.exists("/proc/self/clear_refs"), reason="needs Linux's peak reset")
@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime keeps freed memory in quarantine")
@pytest.mark.parametrize("call", [
    "fill_depressions(dem, 30.0)", "priority_flood_fill(dem, 30.0)", "priority_flood_flat_compute(dem, 30.0)",
    "breach_fill(dem, 30.0)", "twi_compute(dem, 30.0)", "hand_compute(dem, 30.0)",
    "stream_network_compute(dem, 30.0)", "flow_accumulation_d8(codes)", "watershed_compute(codes)",
    "strahler_order_compute(codes, streams)", "flow_path_length_compute(codes)"])
def test_hydrology_holds_at_most_three_grids_beyond_its_inputs(call, tmp_path):
    # The peak of a fresh process (its inputs made before the peak is reset)
    # counts the call's own copy of the DEM, every working grid and the
    # result: a queue that keeps what passed through it, or a second framed
    # copy of the grid, shows up here.
    import subprocess
    import sys
    codes = velmora.flow_direction_d8(np.random.default_rng(6).normal(size=(2100, 2100)))
    np.save(tmp_path / "codes.npy", codes)
    run = subprocess.run([sys.executable, "-c", PEAK_SCRIPT.format(call=call), str(tmp_path / "codes.npy")],
                         capture_output=True, text=True, check=True)
    assert float(run.stdout) <= 3.0
