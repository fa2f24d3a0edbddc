"""velmora_geo: velmora in the geospatial stack.

GeoTIFF in and out (rasterio), Zarr stores (paths ending in ``.zarr``),
xarray DataArrays (``da.velmora.slope()``), dask arrays computed chunk by
chunk with exact halos, the ``velmora`` command line, and the table of the
module's functions that all of them are built from (``velmora_geo.functions``,
plain data without dependencies).

Every function of ``velmora`` has a wrapper of the same name here that also
accepts any real dtype, masked arrays, ``nodata=``, bool masks, dask arrays
and DataArrays::

    import velmora_geo as vg
    slope = vg.slope(dem_int16, cell_size=30.0, nodata=-9999)
"""
from __future__ import annotations

from typing import Any

from .functions import FUNCTIONS, FUNCTIONS_LIST, GLOBAL, LOCAL, Function, Output, Param

__all__ = ["FUNCTIONS", "FUNCTIONS_LIST", "GLOBAL", "LOCAL", "Function", "Output", "Param",
           "read_geotiff", "write_geotiff", *FUNCTIONS]


def __getattr__(name: str) -> Any:
    # The wrappers need NumPy and the compiled module; the table does not, so
    # importing velmora_geo.functions stays free of them.
    if name in FUNCTIONS:
        from .api import WRAPPERS
        return WRAPPERS[name]
    if name in ("read_geotiff", "write_geotiff", "Grid"):
        from . import geotiff
        return getattr(geotiff, name)
    raise AttributeError(f"module 'velmora_geo' has no attribute '{name}'")


def _register_accessor() -> None:
    """Make ``da.velmora`` available without importing xarray here: the
    command line and the table's users should not pay for it. If xarray is
    loaded already the accessor registers now, otherwise right after xarray's
    own import finishes."""
    import importlib.abc
    import importlib.util
    import sys

    def register() -> None:
        try:
            from . import xr  # noqa: F401  (registers the accessor)
        except ImportError:
            pass

    if "xarray" in sys.modules:
        register()
        return

    class AfterXarray(importlib.abc.MetaPathFinder):
        def find_spec(self, fullname: str, path: Any, target: Any = None) -> Any:
            if fullname != "xarray":
                return None
            sys.meta_path.remove(self)
            found = importlib.util.find_spec(fullname)
            if found is None or found.loader is None:
                return found
            exec_module = found.loader.exec_module

            def exec_and_register(module: Any) -> None:
                exec_module(module)
                sys.modules[fullname] = module
                register()

            found.loader.exec_module = exec_and_register  # type: ignore[method-assign]
            return found

    sys.meta_path.insert(0, AfterXarray())


_register_accessor()
