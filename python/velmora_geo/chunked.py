"""Chunk-by-chunk evaluation of local functions over dask arrays.

A local function's cell depends only on the cells within its halo (the
table's ``halo`` for the call's arguments), so each chunk is computed with
``map_overlap`` over exactly that many extra cells on every side and trimmed
back: the result equals the in-memory call bit for bit. At the grid's own
edges no cells are invented (``boundary="none"``), so the edge cells see the
same edge as in memory. Functions whose window sums switch to running sums
above a crossover radius (the table's ``running_above``) agree to the
running sums' accuracy there instead, since a running sum's last bits
depend on where the run starts.

Global functions (hydrology, viewsheds, grid-wide statistics) cannot be
split by halos. The flat fill and the D8 accumulation run tile by tile on the
chunks instead (``velmora_geo.tiled``), equal to the in-memory functions bit
for bit; the others compute in memory after a ``ResourceWarning`` giving the
size, or refuse with ``allow_global=False``.

Under ``dask.distributed`` every worker process starts with
``OMP_NUM_THREADS=1`` (distributed sets it before spawning workers), so each
dask thread runs its velmora call on one core and ``n_workers *
threads_per_worker`` cores are busy: choose that product to be the number of
cores.
"""
from __future__ import annotations

import warnings
from typing import Any, Callable

import numpy as np

from .functions import TILED, Function


def is_dask(value: Any) -> bool:
    return type(value).__module__.startswith("dask.") and hasattr(value, "chunks") and hasattr(value, "dask")


def _depths(halo: int, shape: tuple[int, ...]) -> dict[int, int]:
    # A halo beyond the grid reaches nothing more than the whole grid does.
    return {0: min(halo, shape[0]), 1: min(halo, shape[1])}


def run_chunked(fn: Function, call: Callable[..., Any], rasters: list[Any], options: dict[str, Any],
                allow_global: bool = True) -> Any:
    """Run `call(*blocks, **options)` over dask grids `rasters` (already of
    the module's dtypes) chunk by chunk with the function's halo."""
    import dask.array as da

    out_kind = fn.outputs[0].kind
    if fn.name in TILED:
        from .tiled import TILED_RUNS
        # Global, but computed tile by tile on the chunks (the options, a
        # cell size, change nothing in these two).
        return TILED_RUNS[fn.name](rasters[0])
    if fn.is_global or fn.tuple_result:
        if not allow_global:
            raise ValueError(f"{fn.name} needs the whole grid at once (each cell can depend on every other cell); "
                             "it cannot run chunk by chunk")
        size = sum(r.nbytes for r in rasters)
        warnings.warn(f"{fn.name} depends on the whole grid: computing it in memory ({size / 2**20:.0f} MiB of input)",
                      ResourceWarning, stacklevel=3)
        return call(*[np.ascontiguousarray(r.compute()) for r in rasters], **options)

    shape = rasters[0].shape
    for r in rasters[1:]:
        if r.shape != shape:
            raise ValueError(f"Raster size mismatch: expected {shape}, got {r.shape}")
    rasters = list(da.unify_chunks(*[x for r in rasters for x in (r, "ij")])[1]) if len(rasters) > 1 else rasters
    halo = fn.halo_for(**options)
    assert halo is not None
    dtype = np.dtype(np.uint8 if out_kind == "u8" else np.float64)

    def block(*blocks: np.ndarray) -> np.ndarray:
        return call(*[np.ascontiguousarray(b) for b in blocks], **options)

    if halo == 0:
        return da.map_blocks(block, *rasters, dtype=dtype, meta=np.empty((0, 0), dtype))
    depth = _depths(halo, shape)
    # Every chunk must be at least as deep as the halo it lends its neighbours.
    from dask.array.overlap import ensure_minimum_chunksize
    chunks = tuple(ensure_minimum_chunksize(max(depth[i], 1), rasters[0].chunks[i]) for i in (0, 1))
    rasters = [r.rechunk(chunks) for r in rasters]
    return da.map_overlap(block, *rasters, depth=depth, boundary="none", trim=True, dtype=dtype,
                          meta=np.empty((0, 0), dtype), align_arrays=False)
