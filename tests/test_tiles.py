"""The private module of the tile-by-tile hydrology (_velmora_tiles): its three
stages over NumPy tiles give the whole-grid flat fill and D8 accumulation bit
for bit, and it refuses summaries that do not fit together."""
import numpy as np
import pytest

import _velmora_tiles as tiles
import velmora


def relief(seed, shape=(181, 157), holes=0.03):
    rng = np.random.default_rng(seed)
    dem = rng.normal(size=shape).cumsum(axis=0).cumsum(axis=1) * 0.1 + rng.normal(size=shape)
    dem[40:60, 30:70] = dem.min()                     # a lake at the lowest level
    dem[100:107, 10:17] = np.nan                      # a basin walled off by missing cells
    dem[101:106, 11:16] = dem.min() - 3.0
    dem[rng.random(shape) < holes] = np.nan
    return dem


def tiling(shape, row_sizes, col_sizes):
    """The tiles of bands of the given sizes (repeated), as (row0, col0, rows, cols, grid_rows, grid_cols)."""
    def starts(n, sizes):
        out = [0]
        while out[-1] < n:
            out.append(min(n, out[-1] + sizes[(len(out) - 1) % len(sizes)]))
        return out
    rows, cols = starts(shape[0], row_sizes), starts(shape[1], col_sizes)
    return [(r0, c0, r1 - r0, c1 - c0, *shape) for r0, r1 in zip(rows, rows[1:]) for c0, c1 in zip(cols, cols[1:])]


def window(grid, tile):
    r0, c0, h, w, rows, cols = tile
    return np.ascontiguousarray(grid[max(r0 - 1, 0):min(r0 + h + 1, rows), max(c0 - 1, 0):min(c0 + w + 1, cols)])


def part(grid, tile):
    r0, c0, h, w = tile[:4]
    return np.ascontiguousarray(grid[r0:r0 + h, c0:c0 + w])


def tiled_flat_fill(dem, layout):
    summaries = [tiles.flat_fill_tile(window(dem, t), t, None) for t in layout]
    out = np.empty_like(dem)
    for t, (s, _), levels in zip(layout, summaries, tiles.flat_fill_solve([b for _, b in summaries])):
        out[t[0]:t[0] + t[2], t[1]:t[1] + t[3]] = tiles.flat_fill_finish(s, levels)
    return out


def tiled_accumulation(codes, layout):
    summaries = [tiles.accumulation_tile(part(codes, t), t) for t in layout]
    out = np.empty(codes.shape)
    for t, s, inflows in zip(layout, summaries, tiles.accumulation_solve(summaries)):
        out[t[0]:t[0] + t[2], t[1]:t[1] + t[3]] = tiles.accumulation_finish(part(codes, t), s, inflows)
    return out


LAYOUTS = [([181], [157]), ([50, 31, 77], [64, 9, 40]), ([1, 11], [157]), ([181], [1, 5]), ([3], [2])]


@pytest.mark.parametrize("row_sizes,col_sizes", LAYOUTS)
def test_tiled_flat_fill_and_accumulation_equal_the_whole_grid(row_sizes, col_sizes):
    dem = relief(len(row_sizes) + 7 * len(col_sizes))
    layout = tiling(dem.shape, row_sizes, col_sizes)
    whole = velmora.priority_flood_flat_compute(dem)
    assert tiled_flat_fill(dem, layout).view(np.uint64).tolist() == whole.view(np.uint64).tolist()
    codes = velmora.flow_direction_d8(velmora.fill_depressions(dem))
    codes[::17, ::13] = 9                             # codes with no outflow
    codes[20, 10:12] = [1, 5]                         # a two-cell cycle
    np.testing.assert_array_equal(tiled_accumulation(codes, layout), velmora.flow_accumulation_d8(codes))


def test_summaries_that_do_not_fit_are_refused():
    dem = relief(1, (30, 40))
    layout = tiling(dem.shape, [10], [25])
    full, borders = zip(*[tiles.flat_fill_tile(window(dem, t), t, None) for t in layout])
    with pytest.raises(ValueError, match="halo"):
        tiles.flat_fill_tile(part(dem, layout[0]), layout[0], None)
    with pytest.raises(ValueError, match="cover"):
        tiles.flat_fill_solve(borders[:-1])
    with pytest.raises(ValueError, match="tile outside"):
        tiles.flat_fill_tile(window(dem, layout[0]), (0, 0, 31, 40, 30, 40), None)
    broken = list(borders[0])
    broken[2] = broken[2] + np.uint32(1000)           # labels beyond the tile's seeds
    with pytest.raises(ValueError, match="label"):
        tiles.flat_fill_solve([tuple(broken), *borders[1:]])
    broken = list(full[0])
    broken[4] = broken[4][::-1].copy()                # seeds that do not hold their labels
    with pytest.raises(ValueError, match="seed"):
        tiles.flat_fill_finish(tuple(broken), tiles.flat_fill_solve(borders)[0])
    with pytest.raises(ValueError, match="sizes"):
        tiles.flat_fill_finish(full[0], (np.zeros(1), np.zeros(1)))
    codes = velmora.flow_direction_d8(dem)
    acc = [tiles.accumulation_tile(part(codes, t), t) for t in layout]
    broken = list(acc[0])
    broken[3] = np.full_like(broken[3], 0)            # every border cell leading to cell 0
    with pytest.raises(ValueError, match="leads nowhere near"):
        tiles.accumulation_solve([tuple(broken), *acc[1:]])


def hostile_dem(shape=(1500, 1700)):
    """Relief with a lake at the lowest level, flats, NaN holes, a basin cut
    off by missing cells, infinities and a huge cell. Every valid cell next
    to a missing one seeds a label of its own in a chunk that the grid's
    edge does not reach, so the holes are fewer than on the small grids."""
    dem = relief(11, shape, holes=0.002)
    dem[200:203, 300:340] = 12.5                      # a flat
    dem[5, 5], dem[shape[0] - 9, 5], dem[7, shape[1] - 9] = np.inf, -np.inf, 1e300
    return dem


CHUNKINGS = [((107, 1, 200, 122, 400, 370, 300), (13, 300, 1, 756, 630)), ((1500,), (1700,)),
             ((1,) * 3 + (1497,), (1, 849, 850))]


@pytest.mark.parametrize("chunks", CHUNKINGS)
def test_dask_arrays_fill_and_accumulate_tile_by_tile_as_in_memory(chunks):
    da = pytest.importorskip("dask.array")
    import velmora_geo
    dem = hostile_dem()
    lazy = da.from_array(dem, chunks=chunks)
    filled = velmora_geo.priority_flood_flat_compute(lazy)
    assert isinstance(filled, da.Array)               # no in-memory fallback
    expected = velmora.priority_flood_flat_compute(dem)
    assert filled.compute(scheduler="threads").view(np.uint64).tolist() == expected.view(np.uint64).tolist()
    codes = velmora.flow_direction_d8(velmora.fill_depressions(dem))
    codes[100, 100:102] = [1, 5]                      # a cycle of codes inside a chunk
    codes[106:108, 300] = [7, 3]                      # one across a chunk border (row 107, column 300)
    codes[0, 849:851] = [1, 5]                        # one on the grid's edge, across a chunk border
    acc = velmora_geo.flow_accumulation_d8(da.from_array(codes, chunks=chunks))
    np.testing.assert_array_equal(acc.compute(scheduler="threads"), velmora.flow_accumulation_d8(codes))


@pytest.mark.parametrize("name", ["fill_depressions", "priority_flood_fill"])
@pytest.mark.parametrize("chunks", [CHUNKINGS[0], ((90, 60), (100, 50, 120))])
def test_dask_arrays_fill_with_a_rise_in_rounds_as_in_memory(name, chunks):
    da = pytest.importorskip("dask.array")
    import velmora_geo
    dem = np.ascontiguousarray(hostile_dem()[:150, :270]) if chunks[0] == (90, 60) else hostile_dem()
    filled = getattr(velmora_geo, name)(da.from_array(dem, chunks=chunks), 30.0)
    assert isinstance(filled, da.Array)
    expected = getattr(velmora, name)(dem, 30.0)
    assert filled.compute().view(np.uint64).tolist() == expected.view(np.uint64).tolist()


def test_tile_by_tile_hydrology_on_a_local_cluster():
    distributed = pytest.importorskip("distributed")
    da = pytest.importorskip("dask.array")
    import warnings
    import velmora_geo
    dem = hostile_dem((300, 320))
    codes = velmora.flow_direction_d8(velmora.fill_depressions(dem))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                      dashboard_address=None) as cluster, distributed.Client(cluster) as client:
            filled, acc = client.compute([velmora_geo.priority_flood_flat_compute(da.from_array(dem, chunks=(90, 70))),
                                          velmora_geo.flow_accumulation_d8(da.from_array(codes, chunks=(90, 70)))],
                                         sync=True)
            rising = velmora_geo.fill_depressions(da.from_array(dem, chunks=(90, 70)), 30.0).compute()
    assert filled.view(np.uint64).tolist() == velmora.priority_flood_flat_compute(dem).view(np.uint64).tolist()
    assert rising.view(np.uint64).tolist() == velmora.fill_depressions(dem, 30.0).view(np.uint64).tolist()
    np.testing.assert_array_equal(acc, velmora.flow_accumulation_d8(codes))


def test_the_flat_fills_last_stage_reads_its_windows_again():
    # Between the stages only the borders may stay alive: were the last stage
    # to share a task with the first (a chunk's flood, or the DEM's chunks)
    # the scheduler would keep it from one to the other, several times the
    # size of the DEM in all.
    da = pytest.importorskip("dask.array")
    from dask.core import get_dependencies
    import velmora_geo
    filled = velmora_geo.priority_flood_flat_compute(da.from_array(hostile_dem((60, 70)), chunks=(20, 30)))
    graph = dict(filled.__dask_graph__())

    def upstream(keys, stop=()):
        seen, todo = set(), list(keys)
        while todo:
            key = todo.pop()
            if key not in seen and key not in stop:
                seen.add(key)
                todo.extend(get_dependencies(graph, key))
        return seen

    name = lambda key: key[0] if isinstance(key, tuple) else key
    solve = [k for k in graph if name(k).startswith("flat_fill_solve")]
    finish = [k for k in graph if name(k).startswith("_fill_finish")]
    assert len(solve) == 1 and len(finish) == 9
    first = upstream(solve) - set(solve)
    assert upstream(finish, stop=solve).isdisjoint(first)
    assert filled.compute().view(np.uint64).tolist() == \
        velmora.priority_flood_flat_compute(hostile_dem((60, 70))).view(np.uint64).tolist()
