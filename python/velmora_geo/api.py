"""One wrapper per function of the table, over NumPy, dask and xarray.

``velmora_geo.slope(dem, ...)`` takes what ``velmora.slope`` takes and more:
any real dtype, masked arrays, ``nodata=``, bool masks where codes are
wanted (see ``convert``), dask arrays (computed chunk by chunk for local
functions, see ``chunked``) and xarray DataArrays (see ``xr``). The module's
own arguments keep their names, order and defaults.
"""
from __future__ import annotations

import functools
from typing import Any

import numpy as np

from . import chunked, convert
from .functions import FUNCTIONS, RASTER_KINDS, Function


def bind(fn: Function, args: tuple[Any, ...], kwargs: dict[str, Any]) -> dict[str, Any]:
    """The call's arguments by parameter name, as the module would bind them."""
    names = [p.name for p in fn.params]
    if len(args) > len(names):
        raise TypeError(f"{fn.name}() takes at most {len(names)} positional arguments ({len(args)} given)")
    bound = dict(zip(names, args))
    for key, value in kwargs.items():
        if key not in names:
            raise TypeError(f"{fn.name}() got an unexpected keyword argument '{key}'")
        if key in bound:
            raise TypeError(f"{fn.name}() got multiple values for argument '{key}'")
        bound[key] = value
    for p in fn.params:
        if p.required and p.name not in bound:
            raise TypeError(f"{fn.name}() missing required argument '{p.name}'")
    return bound


def module_function(name: str) -> Any:
    import velmora
    return getattr(velmora, name)


def call_module(fn: Function, bound: dict[str, Any]) -> Any:
    """Call the module with already converted arguments."""
    return module_function(fn.name)(**bound)


def _kinds(fn: Function) -> dict[str, str]:
    return {p.name: p.kind for p in fn.params}


def run(fn: Function, bound: dict[str, Any], nodata: Any = None, allow_global: bool = True) -> Any:
    kinds = _kinds(fn)
    grids = [n for n in bound if kinds[n] in RASTER_KINDS]
    if any(_is_dataarray(bound[n]) for n in grids):
        from . import xr
        return xr.run_dataarray(fn, bound, nodata, allow_global)
    if any(chunked.is_dask(bound[n]) for n in grids):
        return run_dask(fn, bound, nodata, allow_global)
    args = {n: convert.convert(kinds[n], v, n, nodata) for n, v in bound.items()}
    return call_module(fn, args)


def run_dask(fn: Function, bound: dict[str, Any], nodata: Any, allow_global: bool) -> Any:
    import dask.array as da

    kinds = _kinds(fn)
    grids = [n for n in bound if kinds[n] in RASTER_KINDS]
    rasters = []
    for n in grids:
        v = bound[n]
        if not chunked.is_dask(v):
            v = da.from_array(np.asarray(v), chunks=bound[next(g for g in grids if chunked.is_dask(bound[g]))].chunks)
        dtype = np.uint8 if kinds[n] != "raster" else np.float64
        v = v.map_blocks(functools.partial(convert.convert, kinds[n], name=n, nodata=nodata), dtype=dtype,
                         meta=np.empty((0, 0), dtype))
        rasters.append(v)
    options = {n: v for n, v in bound.items() if n not in grids}
    target = module_function(fn.name)

    def call(*blocks: np.ndarray, **opts: Any) -> Any:
        return target(**dict(zip(grids, blocks)), **opts)

    return chunked.run_chunked(fn, call, rasters, options, allow_global)


def _is_dataarray(value: Any) -> bool:
    return type(value).__name__ == "DataArray" and type(value).__module__.startswith("xarray")


def make_wrapper(fn: Function) -> Any:
    def wrapper(*args: Any, nodata: Any = None, allow_global: bool = True, **kwargs: Any) -> Any:
        return run(fn, bind(fn, args, kwargs), nodata=nodata, allow_global=allow_global)

    wrapper.__name__ = wrapper.__qualname__ = fn.name
    wrapper.__doc__ = (f"{fn.name}{fn.signature()}\n\n{fn.doc}\n\n"
                       "Also accepts any real dtype, masked arrays, nodata=<value> (cells equal to it are missing), "
                       "bool masks for uint8 codes, dask arrays and xarray DataArrays.")
    wrapper.__module__ = "velmora_geo"
    return wrapper


WRAPPERS: dict[str, Any] = {name: make_wrapper(fn) for name, fn in FUNCTIONS.items()}
