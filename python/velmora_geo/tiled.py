"""Hydrology of dask arrays tile by tile: the flat fill
(``priority_flood_flat_compute``) and the D8 accumulation
(``flow_accumulation_d8``), computed on the array's own chunks and equal to
the in-memory functions bit for bit.

Each runs in three stages: every chunk alone (its flood from its border, or
its accumulation with its border's links), one small task over the chunks'
borders (the graph of their labels and spills, or the flow passed between
chunks in flow order), then every chunk alone again. What the middle task
holds grows with the chunks' borders (and, for the fill, with the number of
cells next to missing cells), not with the grid. The stages are compiled
(``_velmora_tiles``); this module only lays them out as dask tasks, so the
same graph runs on the threaded scheduler and on a ``distributed`` cluster.
Between the stages only the borders' summaries are kept: the flat fill reads
its windows again after the middle step and floods each chunk a second time
(a chunk's flood, levels and labels, weighs twelve bytes a cell against its
DEM's eight), and the accumulation keeps only its chunks of codes (a byte a
cell) and accumulates them again.
"""
from __future__ import annotations

from typing import Any, Callable, Iterator, Sequence

import numpy as np

import _velmora_tiles as _stages

from .functions import IN_ROUNDS, TILED


def _tiles(array: Any) -> Iterator[tuple[int, int, tuple[int, int, int, int, int, int]]]:
    """(i, j, tile) for every chunk (i, j): tile = (row0, col0, rows, cols, grid_rows, grid_cols)."""
    rows, cols = array.shape
    row0 = np.concatenate(([0], np.cumsum(array.chunks[0])[:-1]))
    col0 = np.concatenate(([0], np.cumsum(array.chunks[1])[:-1]))
    for i, (r, h) in enumerate(zip(row0, array.chunks[0])):
        for j, (c, w) in enumerate(zip(col0, array.chunks[1])):
            yield i, j, (int(r), int(c), int(h), int(w), rows, cols)


def _assemble(array: Any, blocks: dict[tuple[int, int], Any]) -> Any:
    import dask.array as da

    return da.block([[blocks[i, j] for j in range(len(array.chunks[1]))] for i in range(len(array.chunks[0]))])


def _fill_border(window: np.ndarray, tile: tuple[int, ...]) -> Any:
    """Stage 1 of a chunk: its flood, of which only the border summary is kept."""
    return _stages.flat_fill_tile(window, tile, None)[1]


def _fill_finish(window: np.ndarray, tile: tuple[int, ...], levels: list[Any], k: int) -> np.ndarray:
    """Stage 3 of chunk k: its flood again from the same window, risen to the levels of its labels."""
    return _stages.flat_fill_finish(_stages.flat_fill_tile(window, tile, None)[0], levels[k])


def _window_blocks(array: Any) -> Any:
    """Every chunk's window (the chunk and a ring of one cell where the grid
    goes on) as a delayed object, indexed like the chunks. One graph for all
    windows, so that a chunk read for its neighbours' windows is read once."""
    import dask.array as da

    return da.overlap.overlap(array, depth=1, boundary="none").to_delayed(optimize_graph=False)


def _fill_levels(dem: Any, tiles: Sequence[tuple[int, int, tuple[int, ...]]]) -> Any:
    """Stages 1 and 2: every chunk's border summary, then the level of every
    label of every chunk (a delayed list, one entry per chunk)."""
    import dask

    windows = _window_blocks(dem)
    borders = [dask.delayed(_fill_border, pure=True)(windows[i, j], t) for i, j, t in tiles]
    return dask.delayed(_stages.flat_fill_solve, pure=True)(borders)


def _read_again(array: Any, after: Any) -> Any:
    """The windows of `array` (see _window_blocks), computed anew once `after`
    is done. A chunk's flood weighs twelve bytes a cell (its levels and
    labels): keeping every chunk's from the first stage to the last would
    hold the grid several times over, while reading the windows again after
    the middle step holds only the chunks at work. The DEM's own chunks are
    not kept between the stages either."""
    from dask.graph_manipulation import bind

    return _window_blocks(bind(array, after, seed=("velmora-read-again", array.name)))


def flat_fill(dem: Any) -> Any:
    """The flat priority flood of a 2-D float64 dask array, chunk by chunk
    (NaN cells are missing)."""
    import dask
    import dask.array as da

    if dem.size == 0:
        return dem
    tiles = list(_tiles(dem))
    levels = _fill_levels(dem, tiles)
    again = _read_again(dem, levels)
    blocks = {(i, j): da.from_delayed(dask.delayed(_fill_finish, pure=True)(again[i, j], t, levels, k),
                                      shape=t[2:4], dtype=np.float64)
              for k, (i, j, t) in enumerate(tiles)}
    return _assemble(dem, blocks)


def _finish_accumulation(codes: np.ndarray, summary: Any, inflows: list[Any], k: int) -> np.ndarray:
    return _stages.accumulation_finish(codes, summary, inflows[k])


def d8_accumulation(codes: Any) -> Any:
    """The D8 accumulation of a 2-D uint8 dask array of codes, chunk by chunk."""
    import dask
    import dask.array as da

    if codes.size == 0:
        return codes.astype(np.float64)
    tiles = list(_tiles(codes))
    blocks_in = codes.to_delayed()
    summaries = [dask.delayed(_stages.accumulation_tile, pure=True)(blocks_in[i, j], t) for i, j, t in tiles]
    inflows = dask.delayed(_stages.accumulation_solve, pure=True)(summaries)
    blocks = {(i, j): da.from_delayed(
                  dask.delayed(_finish_accumulation, pure=True)(blocks_in[i, j], summaries[k], inflows, k),
                  shape=t[2:4], dtype=np.float64)
              for k, (i, j, t) in enumerate(tiles)}
    return _assemble(codes, blocks)


def _outlets(window: np.ndarray, tile: tuple[int, ...], levels: list[Any], k: int) -> np.ndarray:
    """The outlets of chunk k: its cells on the grid's ring, and its cells next
    to a missing cell in basins cut off from the ring (seeds whose label the
    flat fill's graph holds at -inf)."""
    (_, _, label, kind, seed, *_), (label_level, _) = _stages.flat_fill_tile(window, tile, None)[0], levels[k]
    r0, c0, h, w, rows, cols = tile
    r, c = np.mgrid[r0:r0 + h, c0:c0 + w]
    ring = (r == 0) | (c == 0) | (r == rows - 1) | (c == cols - 1)
    outlet = np.zeros(h * w, dtype=bool)
    cut_off = (kind == 2) & (label_level == -np.inf)
    outlet[seed[cut_off].astype(np.intp)] = True
    return ((ring & (label > 0)) | outlet.reshape(h, w)).astype(np.uint8)


def _round_tile(dem_window: np.ndarray, level_window: np.ndarray, outlet: np.ndarray, tile: tuple[int, ...],
                rise: float, method: int) -> np.ndarray:
    r0, c0, h, w = tile[:4]
    return _stages.rising_fill_tile(dem_window, int(r0 > 0), int(c0 > 0), h, w, level_window, outlet, rise, method)


def _windows(array: Any, t: tuple[int, ...]) -> Any:
    """The chunk's window: the chunk and a ring of one cell where the grid goes on."""
    r0, c0, h, w, rows, cols = t
    return array[max(r0 - 1, 0):min(r0 + h + 1, rows), max(c0 - 1, 0):min(c0 + w + 1, cols)]


def rising_fill(dem: Any, rise: float, method: int) -> Any:
    """A fill that rises along the flood's path over a dask array, in rounds:
    every chunk is filled with its neighbours' levels of the round before
    (+inf at first) until no level changes. A chunk given its neighbours'
    final levels reproduces the whole-grid fill bit for bit, so the rounds
    end on the in-memory result; they number at most one more than the
    chunks that the longest rising path crosses. `method` 0 is the gradient
    fill (`rise` = 0.01 x cell size), 1 the priority flood rising `rise` per
    cell. Each round is computed and kept (persisted) before the next."""
    import dask
    import dask.array as da

    rows, cols = dem.shape
    if rows < 3 or cols < 3:
        return dem
    # The outlets, from the flat fill's first two stages over the same chunks.
    tiles = list(_tiles(dem))
    levels = _fill_levels(dem, tiles)
    again = _read_again(dem, levels)
    outlets = {(i, j): dask.delayed(_outlets, pure=True)(again[i, j], t, levels, k)
               for k, (i, j, t) in enumerate(tiles)}
    outlets = dict(zip(outlets, dask.persist(*outlets.values())))
    if not np.isfinite(rise):
        # Without a finite rise only the outlets keep a level.
        outlet = _assemble(dem, {key: da.from_delayed(o, shape=t[2:4], dtype=np.uint8)
                                 for (key, o), (_, _, t) in zip(outlets.items(), tiles)})
        return da.where(outlet.astype(bool), dem, np.nan)
    level = da.where(da.isnan(dem), np.nan, np.inf).persist()
    while True:
        new = _assemble(dem, {(i, j): da.from_delayed(
            dask.delayed(_round_tile, pure=True)(_windows(dem, t), _windows(level, t), outlets[i, j], t, rise, method),
            shape=t[2:4], dtype=np.float64) for i, j, t in tiles}).persist()
        changed = bool((new.view(np.uint64) != level.view(np.uint64)).any().compute())
        level = new
        if not changed:
            return level


def _gradient_fill(dem: Any, cell_size: float = 1.0, **options: Any) -> Any:
    return rising_fill(dem, 0.01 * abs(cell_size), 0)


def _rising_flood(dem: Any, **options: Any) -> Any:
    return rising_fill(dem, 1e-5, 1)


def _flat_fill(dem: Any, **options: Any) -> Any:
    return flat_fill(dem)


def _accumulation(codes: Any, **options: Any) -> Any:
    return d8_accumulation(codes)


# The table's tiled functions, by name: each takes the function's raster
# (already converted to the module's dtype) and its options.
TILED_RUNS: dict[str, Callable[..., Any]] = {
    "priority_flood_flat_compute": _flat_fill,
    "flow_accumulation_d8": _accumulation,
    "fill_depressions": _gradient_fill,
    "priority_flood_fill": _rising_flood,
}
assert TILED_RUNS.keys() == TILED | IN_ROUNDS
