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
The first stage's results are kept until the last stage has used them.
"""
from __future__ import annotations

import operator
from typing import Any, Iterator

import numpy as np

import _velmora_tiles as _stages

from .functions import TILED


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


def _finish_fill(stage1: tuple[Any, Any], levels: list[Any], k: int) -> np.ndarray:
    return _stages.flat_fill_finish(stage1[0], levels[k])


def flat_fill(dem: Any) -> Any:
    """The flat priority flood of a 2-D float64 dask array, chunk by chunk
    (NaN cells are missing)."""
    import dask
    import dask.array as da

    rows, cols = dem.shape
    if dem.size == 0:
        return dem
    tiles = list(_tiles(dem))
    stage1 = {}
    for i, j, t in tiles:
        r0, c0, h, w = t[:4]
        # The chunk with a one-cell halo where the grid goes on: cells next to
        # a missing cell of another chunk are outlets of cut-off basins.
        window = dem[max(r0 - 1, 0):min(r0 + h + 1, rows), max(c0 - 1, 0):min(c0 + w + 1, cols)]
        stage1[i, j] = dask.delayed(_stages.flat_fill_tile, pure=True)(window, t, None)
    borders = [dask.delayed(operator.getitem, pure=True)(stage1[i, j], 1) for i, j, _ in tiles]
    levels = dask.delayed(_stages.flat_fill_solve, pure=True)(borders)
    blocks = {(i, j): da.from_delayed(dask.delayed(_finish_fill, pure=True)(stage1[i, j], levels, k),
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


# The table's tiled functions, by name: each takes the function's raster
# (already converted to the module's dtype).
TILED_RUNS = {
    "priority_flood_flat_compute": flat_fill,
    "flow_accumulation_d8": d8_accumulation,
}
assert TILED_RUNS.keys() == TILED
