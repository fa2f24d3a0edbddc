"""Depression breaching (breach_fill): least-cost channels from every pit to a
lower or edge cell, lowered onto a straight profile, then a flood from the
outlets rising 1e-5 per cell.

The reference below is written from the description of the method in plain
Python: its own array heap with the same push and pop rules, dictionaries for
the per-pit search state, and the flood with its handling of regions cut off
from the edge by missing cells."""
import math

import numpy as np
import pytest

import velmora
from conftest import run_checks

SQRT2 = 1.4142135623730951
SCAN = [(-1, -1, SQRT2), (-1, 0, 1.0), (-1, 1, SQRT2), (0, -1, 1.0),
        (0, 1, 1.0), (1, -1, SQRT2), (1, 0, 1.0), (1, 1, SQRT2)]
DBL_MAX = 1.7976931348623157e308
FLOOD_STEP = 1e-5


class Heap:
    """Binary min-heap on the first field. Push sifts up past strictly greater
    parents; pop walks the hole from the root to the bottom through the lower
    child (the right one on a tie), drops the last entry there and sifts it up."""

    def __init__(self):
        self.a = []

    def __bool__(self):
        return bool(self.a)

    def push(self, key, cell):
        self.a.append((key, cell))
        self._up(len(self.a) - 1)

    def _up(self, i):
        a = self.a
        moving = a[i]
        while i > 0:
            parent = (i - 1) // 2
            if not a[parent][0] > moving[0]:
                break
            a[i] = a[parent]
            i = parent
        a[i] = moving

    def pop(self):
        a = self.a
        top = a[0]
        last = a.pop()
        n = len(a)
        if n == 0:
            return top
        hole, child = 0, 1
        while child < n:
            if child + 1 < n and a[child + 1][0] <= a[child][0]:
                child += 1
            a[hole] = a[child]
            hole = child
            child = 2 * hole + 1
        a[hole] = last
        self._up(hole)
        return top


def neighbours(cell, rows, cols):
    r, c = divmod(cell, cols)
    for dr, dc, factor in SCAN:
        nr, nc = r + dr, c + dc
        if 0 <= nr < rows and 0 <= nc < cols:
            yield nr * cols + nc, factor


def on_ring(cell, rows, cols):
    r, c = divmod(cell, cols)
    return r == 0 or c == 0 or r == rows - 1 or c == cols - 1


def reference_pits(z, rows, cols):
    pits = []
    if rows < 3 or cols < 3:
        return pits
    for r in range(1, rows - 1):
        for c in range(1, cols - 1):
            i = r * cols + c
            if not math.isnan(z[i]) and not any(z[n] < z[i] for n, _ in neighbours(i, rows, cols)):
                pits.append(i)
    return pits


def reference_flood(w, missing, rows, cols):
    """Flood from the valid ring cells, then from the border of every region
    that the ring's flood could not reach."""
    closed = list(missing)
    heap = Heap()

    def run():
        while heap:
            e, cell = heap.pop()
            spill = e + FLOOD_STEP
            for n, _ in neighbours(cell, rows, cols):
                if closed[n]:
                    continue
                closed[n] = True
                w[n] = spill if spill > w[n] else w[n]
                heap.push(w[n], n)

    for i in range(rows * cols):
        if on_ring(i, rows, cols) and not closed[i]:
            closed[i] = True
            heap.push(w[i], i)
    run()
    for i in range(rows * cols):
        if not closed[i] and any(missing[n] for n, _ in neighbours(i, rows, cols)):
            closed[i] = True
            heap.push(w[i], i)
    run()


def reference_breach(dem, max_depth=DBL_MAX, max_length=2**64 - 1, fill=True):
    rows, cols = dem.shape
    z = [float(v) for v in dem.ravel()]
    missing = [math.isnan(v) for v in z]
    w = list(z)
    for pit in reference_pits(z, rows, cols):
        p = w[pit]
        if math.isnan(p):
            continue
        cost, link, length, visited = {pit: 0.0}, {}, {pit: 0}, set()
        heap = Heap()
        heap.push(0.0, pit)
        while heap:
            _, cell = heap.pop()
            if cell in visited:
                continue
            visited.add(cell)
            if cell != pit and (on_ring(cell, rows, cols) or p > w[cell]):
                path = []
                while cell != pit:
                    path.append(cell)
                    cell = link[cell]
                path.reverse()
                n, o = len(path), w[path[-1]]
                for i, ci in enumerate(path, 1):
                    t = p + (i / (n + 1)) * (o - p)
                    if w[ci] > t and w[ci] - t <= max_depth:
                        w[ci] = t
                break
            if length[cell] >= max_length:
                continue
            for n, factor in neighbours(cell, rows, cols):
                if n in visited or missing[n]:
                    continue
                new = cost[cell] + max(0.0, w[n] - p) * factor
                if cost.get(n, DBL_MAX) > new:
                    cost[n], link[n], length[n] = new, cell, length[cell] + 1
                    heap.push(new, n)
    if fill:
        reference_flood(w, missing, rows, cols)
    return np.array(w, dtype=np.float64).reshape(rows, cols)


def assert_same_bits(ours, expected):
    assert ours.shape == expected.shape
    differ = ours.view(np.uint64) != expected.view(np.uint64)
    assert not differ.any(), (
        f"{differ.sum()} cells differ, first at {np.argwhere(differ)[0]}: "
        f"{ours[tuple(np.argwhere(differ)[0])]!r} vs {expected[tuple(np.argwhere(differ)[0])]!r}")


def random_dem(rng, shape, levels, nan_fraction, extremes=False):
    """Whole-number levels make flats and ties in the search costs; a smooth
    trend makes long channels."""
    rows, cols = shape
    trend = np.add.outer(np.arange(rows), np.arange(cols)) * 0.3
    dem = np.floor(rng.integers(0, levels, shape) + trend).astype(np.float64)
    dem[rng.random(shape) < nan_fraction] = np.nan
    if extremes:
        picks = rng.random(shape)
        dem[picks < 0.03] = np.inf
        dem[(picks >= 0.03) & (picks < 0.05)] = -np.inf
        dem[(picks >= 0.05) & (picks < 0.07)] = 1.7e308
        dem[(picks >= 0.07) & (picks < 0.09)] = -1.7e308
    return dem


@pytest.mark.parametrize("shape, levels, nan_fraction, extremes", [
    ((3, 3), 3, 0.0, False),
    ((5, 4), 2, 0.1, False),
    ((9, 13), 4, 0.0, False),
    ((12, 10), 3, 0.15, False),
    ((16, 16), 6, 0.05, False),
    ((11, 17), 5, 0.08, True),
    ((60, 80), 8, 0.03, False),
    ((60, 80), 3, 0.0, False),
])
def test_matches_the_reference_bit_for_bit(rng, shape, levels, nan_fraction, extremes):
    for _ in range(3):
        dem = random_dem(rng, shape, levels, nan_fraction, extremes)
        before = dem.copy()
        ours = velmora.breach_fill(dem)
        assert_same_bits(ours, reference_breach(dem))
        assert_same_bits(dem, before)
        # Missing cells are never changed, ring cells are only ever lowered.
        assert_same_bits(ours[np.isnan(dem)], dem[np.isnan(dem)])
        ring = np.ones(shape, bool)
        ring[1:-1, 1:-1] = False
        finite_ring = ring & np.isfinite(dem)
        assert np.all(ours[finite_ring] <= dem[finite_ring])


def test_single_cell_pit_drains_through_its_lowered_rim():
    dem = np.full((5, 7), 20.0)
    # pit 5, rim 8, outlet 1 (lower than the pit), then down to the edge
    dem[2, 2:7] = [5.0, 8.0, 1.0, 0.5, 0.0]
    out = velmora.breach_fill(dem)
    expected = dem.copy()
    expected[2, 3] = 5.0 + (1 / 3) * (1.0 - 5.0)
    assert_same_bits(out, expected)


def test_pit_behind_higher_ground_is_cut_to_the_edge_then_raised_to_drain():
    dem = np.full((5, 5), 10.0)
    dem[2, 2] = 1.0   # pit
    dem[2, 3] = 6.0   # the cheapest way out: over 6 ...
    dem[2, 4] = 8.0   # ... to the lowest ring cell
    out = velmora.breach_fill(dem)
    expected = dem.copy()
    # The path rises on a straight profile from the pit to the ring cell,
    # which is lowered too; the flood then lifts the channel and the pit just
    # above the lowered ring cell, 1e-5 per cell.
    edge = 1.0 + (2 / 3) * (8.0 - 1.0)
    expected[2, 4] = edge
    expected[2, 3] = edge + FLOOD_STEP
    expected[2, 2] = (edge + FLOOD_STEP) + FLOOD_STEP
    assert_same_bits(out, expected)
    assert_same_bits(reference_breach(dem), expected)


def test_flat_drains_through_a_channel_to_its_only_outlet():
    dem = np.full((9, 11), 10.0)
    dem[1:-1, 1:-1] = 5.0
    dem[4, 0] = 0.0
    out = velmora.breach_fill(dem)
    assert_same_bits(out, reference_breach(dem))
    interior = out[1:-1, 1:-1]
    assert np.all(interior <= 5.0) and np.any(interior < 5.0)
    assert_drains(out)


def assert_drains(out):
    """Every valid interior cell not next to a missing cell has a strictly
    lower neighbour."""
    rows, cols = out.shape
    padded = np.pad(out, 1, constant_values=np.inf)
    stack = np.stack([padded[1 + dr:1 + dr + rows, 1 + dc:1 + dc + cols] for dr, dc, _ in SCAN])
    lower = np.any(stack < out, axis=0)
    next_to_missing = np.any(np.isnan(stack), axis=0)
    inner = np.zeros(out.shape, bool)
    inner[1:-1, 1:-1] = True
    stuck = inner & ~np.isnan(out) & ~lower & ~next_to_missing
    assert not stuck.any(), np.argwhere(stuck)[:5]


def test_basin_clipped_out_by_missing_cells_drains_to_its_border():
    dem = np.full((9, 9), np.nan)
    dem[2:7, 2:7] = 5.0
    dem[3:6, 3:6] = 6.0
    dem[4, 4] = 1.0
    out = velmora.breach_fill(dem)
    assert_same_bits(out, reference_breach(dem))
    assert np.array_equal(np.isnan(out), np.isnan(dem))
    # Channels cut from the block's border end in the centre; the flood from
    # the border (the cells next to the missing ones) then lifts the centre.
    assert out[4, 4] > 1.0
    assert_drains(out)


def test_missing_cells_block_the_search():
    dem = np.full((7, 7), 10.0)
    dem[1:6, 1:6] = np.nan
    dem[3, 3] = 2.0           # a pit walled in by missing cells
    dem[3, 4] = np.nan
    out = velmora.breach_fill(dem)
    assert_same_bits(out[np.isnan(dem)], dem[np.isnan(dem)])
    # No search can leave the pit; as its own cut-off region it touches
    # missing cells, so it is an outlet of the final flood and keeps its value.
    assert out[3, 3] == 2.0
    assert_same_bits(out, reference_breach(dem))


@pytest.mark.parametrize("cell_size", [1.0, 30.0, -2.5, 1e-300, 0.0])
def test_cell_size_has_no_effect(rng, cell_size):
    dem = random_dem(rng, (20, 30), 5, 0.05)
    assert_same_bits(velmora.breach_fill(dem, cell_size=cell_size), velmora.breach_fill(dem))


@pytest.mark.parametrize("shape", [(0, 0), (0, 4), (4, 0), (1, 1), (1, 9), (2, 2), (2, 8), (8, 2)])
def test_grids_without_interior_come_back_unchanged(rng, shape):
    dem = rng.random(shape) * 10
    if dem.size:
        dem.flat[0] = np.nan
    out = velmora.breach_fill(dem)
    assert out.shape == shape and out.dtype == np.float64
    assert_same_bits(out, dem)


@pytest.mark.parametrize("fill", [np.nan, np.inf, -np.inf, 1.7976931348623157e308, -1.7976931348623157e308, 0.0])
def test_uniform_and_extreme_grids(fill):
    dem = np.full((6, 7), fill)
    dem[2, 3] = 1.0
    out = velmora.breach_fill(dem)
    assert_same_bits(out, reference_breach(dem))


def test_large_terrain_drains_everywhere(rng):
    rows, cols = 300, 1100
    dem = np.ascontiguousarray(rng.normal(0.0, 1.0, (rows, cols)).cumsum(axis=0).cumsum(axis=1) * 0.02)
    dem += rng.random((rows, cols))
    dem[120:180, 400:700] = np.round(dem[120:180, 400:700].mean())   # a lake
    dem[rng.random((rows, cols)) < 0.001] = np.nan
    out = velmora.breach_fill(dem)
    assert np.array_equal(np.isnan(out), np.isnan(dem))
    assert_drains(out)


def test_compiled_checks_of_limits_flood_switch_and_nodata(tmp_path):
    run_checks(tmp_path, "breach_checks.cpp", "hydrology/breach.cpp", "hydrology/priority_flood.cpp")


def test_large_grid_with_holes_flats_and_a_cut_off_basin_matches_the_reference(rng):
    from test_hydrology import terrain_with_cut_off_basin

    dem = terrain_with_cut_off_basin(rng, (260, 700))
    assert_same_bits(velmora.breach_fill(dem), reference_breach(dem))
