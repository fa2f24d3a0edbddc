"""Cost distance and valley depth."""
import heapq
import inspect
import math

import numpy as np
import pytest

import velmora
from test_hydrology import flood_reference as hydrology_flood_reference

SQRT2 = 1.4142135623730951
SCAN = [(-1, -1, SQRT2), (-1, 0, 1.0), (-1, 1, SQRT2), (0, -1, 1.0), (0, 1, 1.0), (1, -1, SQRT2), (1, 0, 1.0),
        (1, 1, SQRT2)]


def cost_surface(rng, shape):
    """Positive costs with zeros, NaN holes, a band of impassable (negative)
    cells cutting off one corner, and a few infinite cells."""
    rows, cols = shape
    cost = rng.gamma(2.0, 1.5, shape)
    cost[rng.random(shape) < 0.05] = 0.0
    cost[rng.random(shape) < 0.03] = np.nan
    cost[rng.random(shape) < 0.01] = np.inf
    band = rows * 2 // 3
    cost[band, :] = -1.0  # everything below the band is out of reach
    return cost


def dijkstra_reference(cost, source):
    rows, cols = cost.shape
    dist = np.full(cost.shape, math.inf)
    r0, c0 = source
    heap = []
    if r0 < rows and c0 < cols and cost[r0, c0] >= 0:
        dist[r0, c0] = 0.0
        heap.append((0.0, r0, c0))
    while heap:
        d, r, c = heapq.heappop(heap)
        if d > dist[r, c]:
            continue
        for dr, dc, f in SCAN:
            nr, nc = r + dr, c + dc
            if not (0 <= nr < rows and 0 <= nc < cols) or not cost[nr, nc] >= 0:
                continue
            cand = d + (cost[nr, nc] + cost[r, c]) * 0.5 * f
            if cand < dist[nr, nc]:
                dist[nr, nc] = cand
                heapq.heappush(heap, (cand, nr, nc))
    dist[dist == math.inf] = np.nan
    return dist


@pytest.mark.parametrize("shape, source", [((300, 420), (17, 203)), ((90, 70), (0, 0)), ((60, 1100), (5, 1099))])
def test_cost_distance_matches_dijkstra(rng, shape, source):
    cost = cost_surface(rng, shape)
    cost[source] = 1.0
    out = velmora.cost_distance_compute(cost, 25.0, *source)
    np.testing.assert_array_equal(out, dijkstra_reference(cost, source))
    assert np.all(np.isnan(out[shape[0] * 2 // 3:]))  # behind the impassable band


def test_cost_distance_steps():
    out = velmora.cost_distance_compute(np.ones((5, 5)), 7.0, 2, 2)
    assert out[2, 3] == out[1, 2] == 1.0 and out[1, 1] == SQRT2 and out[2, 4] == 2.0
    cost = np.array([[1.0, 3.0, 5.0]])
    np.testing.assert_array_equal(velmora.cost_distance_compute(cost), [[0.0, 2.0, 6.0]])


@pytest.mark.parametrize(
    "source_cost, expected",
    [
        (-3.0, None),  # impassable: no result at all, not negative distances around it
        (np.nan, None),
        (-0.0, [[0.0, 0.5], [0.5, 0.5 * SQRT2]]),  # -0 is passable
        (np.inf, [[0.0, np.nan], [np.nan, np.nan]]),  # a source, but nothing is reachable through it
    ],
)
def test_cost_distance_source_on_odd_costs(source_cost, expected):
    cost = np.array([[source_cost, 1.0], [1.0, 1.0]])
    out = velmora.cost_distance_compute(cost)
    if expected is None:
        assert np.all(np.isnan(out))
    else:
        np.testing.assert_array_equal(out, expected)


def test_cost_distance_sources_off_the_grid_and_odd_shapes():
    cost = np.ones((4, 6))
    for row, col in [(4, 0), (0, 6), (2**64 - 1, 2**64 - 1)]:
        assert np.all(np.isnan(velmora.cost_distance_compute(cost, 1.0, row, col)))
    assert velmora.cost_distance_compute(np.empty((0, 3))).shape == (0, 3)
    with pytest.raises(OverflowError):
        velmora.cost_distance_compute(cost, 1.0, -1, 0)
    with pytest.raises(OverflowError):
        velmora.cost_distance_compute(cost, 1.0, 2**64, 0)


# --- valley depth -------------------------------------------------------------------------


def flood_reference(dem):
    """Flat priority flood from the valid ring cells."""
    return hydrology_flood_reference(dem, 0.0)


def valley_reference(dem):
    top = np.nanmax(dem)
    inverted = top - dem
    flooded = flood_reference(inverted)
    return np.maximum(0.0, flooded - inverted)


def relief(rng, shape, nan_fraction=0.02):
    dem = rng.normal(0, 1, shape).cumsum(axis=0).cumsum(axis=1) * 0.3 + rng.normal(0, 2, shape)
    dem[3:6, 4:9] = dem[4, 5]  # a flat
    dem[rng.random(shape) < nan_fraction] = np.nan
    return dem


@pytest.mark.parametrize("shape", [(300, 420), (40, 1100)])
def test_valley_depth_matches_the_flood_of_the_inverted_dem(rng, shape):
    dem = relief(rng, shape)
    np.testing.assert_array_equal(velmora.valley_depth_compute(dem, 30.0), valley_reference(dem))


def test_valley_depth_of_planes_and_a_single_peak():
    r, c = np.mgrid[0:6, 0:7].astype(float)
    np.testing.assert_array_equal(velmora.valley_depth_compute(2 * r - c), np.zeros((6, 7)))
    dem = np.zeros((5, 5))
    dem[2, 2] = 5.0
    expected = np.zeros((5, 5))
    expected[2, 2] = 5.0
    np.testing.assert_array_equal(velmora.valley_depth_compute(dem), expected)


def test_valley_depth_of_a_basin_cut_off_by_nan(rng):
    # Whole-number elevations: the inversion is exact, so the basin's depths do
    # not depend on the higher ground outside it.
    basin = np.round(relief(rng, (15, 18), nan_fraction=0.0) * 4)
    dem = np.full((25, 30), np.nan)
    dem[0, :] = basin.max() + 40.0
    dem[5:20, 6:24] = basin
    out = velmora.valley_depth_compute(dem)
    np.testing.assert_array_equal(out[5:20, 6:24], velmora.valley_depth_compute(basin))
    np.testing.assert_array_equal(np.isnan(out), np.isnan(dem))


def test_one_infinite_cell_changes_only_what_depends_on_it(rng):
    dem = relief(rng, (40, 50), nan_fraction=0.0)
    top = dem.max()
    peak = dem.copy()
    peak[20, 25] = np.inf
    highest = dem.copy()
    highest[20, 25] = top  # the same cell as the highest finite one
    out = velmora.valley_depth_compute(peak)
    assert out[20, 25] == np.inf
    out[20, 25] = 0.0
    expected = velmora.valley_depth_compute(highest)
    expected[20, 25] = 0.0
    np.testing.assert_array_equal(out, expected)
    pit = dem.copy()
    pit[20, 25] = -np.inf
    low = dem.copy()
    low[20, 25] = dem.min() - 1e6
    out = velmora.valley_depth_compute(pit)
    assert out[20, 25] == 0.0
    np.testing.assert_array_equal(out, velmora.valley_depth_compute(low))


def test_valley_depth_of_infinite_grids_and_errors():
    dem = np.array([[np.inf, -np.inf, np.inf], [np.inf, np.inf, np.inf], [-np.inf, np.inf, np.nan]])
    out = velmora.valley_depth_compute(dem)
    assert np.all(~np.isnan(out[~np.isnan(dem)])) and np.isnan(out[2, 2])
    assert out[1, 1] == 0.0  # reached from the ring at its own level
    for bad in (np.full((3, 4), np.nan), np.empty((0, 0)), np.empty((3, 0))):
        with pytest.raises(ValueError, match="^DEM contains no valid elevation data$"):
            velmora.valley_depth_compute(bad)


@pytest.mark.parametrize(
    "name, signature, doc",
    [
        ("cost_distance_compute", "(cost_surface, cell_size=1.0, source_row=0, source_col=0)",
         "Compute cost distance from source cells."),
        ("valley_depth_compute", "(dem, cell_size=1.0)", "Compute valley depth."),
    ],
)
def test_signatures_and_docstrings(name, signature, doc):
    fn = getattr(velmora, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == doc
