"""xarray DataArrays in, DataArrays out.

The first DataArray among a call's grids is the template: results come back
with its coords, dims and attrs (its nodata attributes replaced by the
result's: NaN for float64, 0 for uint8 codes and masks), carrying its CRS,
and named after the function. The cell size comes from the grid (rioxarray's
transform, else the spacing of the x / y coordinates) unless given; a
geographic CRS is refused where the result depends on the cell size.
DataArrays backed by dask compute chunk by chunk.

``da.velmora.slope(units="percent")`` is the same call through an accessor.
"""
from __future__ import annotations

from typing import Any

import numpy as np
import xarray

from . import api, georef
from .functions import FUNCTIONS, RASTER_KINDS, Function

_NODATA_ATTRS = ("_FillValue", "nodata", "missing_value")


def _has_rio(da: xarray.DataArray) -> bool:
    try:
        import rioxarray  # noqa: F401
    except ImportError:
        return False
    return True


def _nodata_of(da: xarray.DataArray) -> Any:
    if _has_rio(da):
        nd = da.rio.nodata
        if nd is not None:
            return nd
    for key in _NODATA_ATTRS:
        if key in da.attrs:
            return da.attrs[key]
        if key in da.encoding:
            return da.encoding[key]
    return None


def _crs_of(da: xarray.DataArray) -> Any:
    return da.rio.crs if _has_rio(da) else None


def _cell_size_of(da: xarray.DataArray, source: str) -> float | None:
    """The grid's cell width, or None when the DataArray has no coordinates
    to measure it by."""
    if _has_rio(da):
        try:
            return georef.cell_size(tuple(da.rio.transform()), source)
        except georef.GeoreferenceError:
            raise
        except Exception:  # no spatial dims or coordinates: fall through
            pass
    ydim, xdim = da.dims[-2], da.dims[-1]
    if xdim in da.coords and ydim in da.coords and da.sizes[xdim] > 1 and da.sizes[ydim] > 1:
        dx = float(da.coords[xdim][1] - da.coords[xdim][0])
        dy = float(da.coords[ydim][1] - da.coords[ydim][0])
        return georef.cell_size((dx, 0.0, 0.0, 0.0, dy, 0.0), source)
    return None


def run_dataarray(fn: Function, bound: dict[str, Any], nodata: Any, allow_global: bool) -> Any:
    kinds = {p.name: p.kind for p in fn.params}
    grids = [n for n in bound if kinds[n] in RASTER_KINDS]
    template = next(bound[n] for n in grids if isinstance(bound[n], xarray.DataArray))
    source = f"DataArray {template.name!r}" if template.name is not None else "DataArray"
    if template.ndim != 2:
        raise ValueError(f"{source}: expected a 2-D grid, got dims {template.dims}; select a band first "
                         "(for example da.sel(band=1))")
    if fn.uses_cell_size and "cell_size" not in bound:
        georef.refuse_geographic(_crs_of(template), source, fn.name)
        cs = _cell_size_of(template, source)
        if cs is not None:
            bound["cell_size"] = cs
    plain = dict(bound)
    for n in grids:
        v = bound[n]
        if isinstance(v, xarray.DataArray):
            if v.shape != template.shape:
                raise ValueError(f"Raster size mismatch: expected {template.shape}, got {v.shape}")
            nd = nodata if nodata is not None else _nodata_of(v)
            data = v.data
            if nd is not None:
                data = _mask_nodata(data, nd, kinds[n])
            plain[n] = data
    result = api.run(fn, plain, nodata=nodata, allow_global=allow_global)
    if fn.tuple_result:
        return tuple(_wrap(template, r, f"{fn.name}_{o.name}", o.kind) if o.kind in ("f64", "u8") else r
                     for r, o in zip(result, fn.outputs))
    return _wrap(template, result, fn.name, fn.outputs[0].kind)


def _mask_nodata(data: Any, nodata: Any, kind: str) -> Any:
    # The grid's own nodata, applied before the generic conversion so that a
    # per-array value (each band may have its own) is honoured.
    from . import chunked, convert
    if chunked.is_dask(data):
        dtype = np.float64 if kind == "raster" else np.uint8
        return data.map_blocks(lambda b: convert.convert(kind, b, "data", nodata), dtype=dtype,
                               meta=np.empty((0, 0), dtype))
    return convert.convert(kind, data, "data", nodata)


def _wrap(template: xarray.DataArray, data: Any, name: str, kind: str) -> xarray.DataArray:
    attrs = {k: v for k, v in template.attrs.items() if k not in _NODATA_ATTRS}
    out = xarray.DataArray(data, coords=template.coords, dims=template.dims, attrs=attrs, name=name)
    if _has_rio(template):
        out = out.rio.write_nodata(np.nan if kind == "f64" else 0, encoded=False)
    return out


@xarray.register_dataarray_accessor("velmora")
class VelmoraAccessor:
    """``da.velmora.<function>(...)``: the DataArray as the function's first grid."""

    def __init__(self, da: xarray.DataArray) -> None:
        self._da = da

    def __getattr__(self, name: str) -> Any:
        fn = FUNCTIONS.get(name)
        if fn is None or not fn.params or fn.params[0].kind not in RASTER_KINDS:
            raise AttributeError(f"velmora has no function {name!r} that takes a grid first")
        wrapper = api.WRAPPERS[name]

        def call(*args: Any, **kwargs: Any) -> Any:
            return wrapper(self._da, *args, **kwargs)

        call.__doc__ = wrapper.__doc__
        call.__name__ = name
        return call

    def __dir__(self) -> list[str]:
        return [n for n, f in FUNCTIONS.items() if f.params and f.params[0].kind in RASTER_KINDS]
