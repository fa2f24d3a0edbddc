"""Type stubs of the ``velmora`` module, generated from the function table.

    python -m velmora_geo.stubs > python/velmora.pyi

The module's own docstrings are one-liners; the stubs, which editors show,
carry each function's full documentation from the table. A test checks that
the shipped stubs equal this output and that mypy accepts them.
"""
from __future__ import annotations

import sys
import textwrap

from .functions import FUNCTIONS_LIST, Function, Param

_TYPES = {
    "raster": "_F64Grid", "codes": "_U8Grid", "mask": "_U8Grid", "stack": "Sequence[_F64Grid]",
    "points": "_F64Array", "values": "_F64Array", "pixels": "_F64Array",
    "float": "float", "int": "int", "bool": "bool", "str": "str",
    "callable": "Callable[[_F64Array], ArrayLike]",
}
_OUT = {"f64": "_F64Grid", "u8": "_U8Grid", "float": "float", "int": "int"}

HEADER = '''"""Velmora: High-performance geospatial analysis from Python.

Generated from velmora_geo.functions by `python -m velmora_geo.stubs`; do not edit.
"""
from typing import Callable, Sequence

import numpy as np
from numpy.typing import ArrayLike, NDArray

_F64Grid = NDArray[np.float64]
_U8Grid = NDArray[np.uint8]
_F64Array = NDArray[np.float64]

__all__: list[str]
'''


def _param(p: Param) -> str:
    t = _TYPES[p.kind]
    if p.required:
        return f"{p.name}: {t}"
    default = f'"{p.default}"' if isinstance(p.default, str) else repr(p.default)
    return f"{p.name}: {t} = {default}"


def _doc(fn: Function) -> str:
    lines = fn.doc.split("\n") + [""]
    grids_or_values = [p for p in fn.params if p.help]
    if grids_or_values:
        lines.append("Args:")
        for p in grids_or_values:
            lines.extend(textwrap.wrap(f"{p.name}: {p.help}", 100, initial_indent="    ",
                                       subsequent_indent="        "))
    if fn.tuple_result:
        lines.append("Returns:")
        lines.append("    (" + ", ".join(o.name for o in fn.outputs) + ")")
    body = "\n".join(textwrap.fill(line, 104) if line and not line.startswith("    ") else line for line in lines)
    return textwrap.indent('"""' + body.replace("\\", "\\\\").replace('"""', '\\"\\"\\"') + '\n"""', "    ")


def stub(fn: Function) -> str:
    if fn.tuple_result:
        ret = "tuple[" + ", ".join(_OUT[o.kind] for o in fn.outputs) + "]"
    else:
        ret = _OUT[fn.outputs[0].kind]
    params = ", ".join(_param(p) for p in fn.params)
    return f"def {fn.name}({params}) -> {ret}:\n{_doc(fn)}\n"


def generate() -> str:
    return HEADER + "\n" + "\n".join(stub(f) for f in FUNCTIONS_LIST)


if __name__ == "__main__":
    sys.stdout.write(generate())
