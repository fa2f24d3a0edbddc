"""The ``velmora`` command line: every function of the table over raster files.

    velmora slope dem.tif slope.tif --units percent
    velmora ndvi_compute scene.tif ndvi.tif --nir-band 4 --red-band 3
    velmora --list
    velmora FUNCTION --help

Exit codes: 0 done, 1 the computation refused its input (velmora's own
message), 2 bad usage (unknown function or option, missing band, geographic
grid without --utm), 3 an input file is missing or not a raster, 4 the output
cannot be written. Outputs are written under a temporary name and renamed
when complete; a failed run leaves nothing behind.
"""
from __future__ import annotations

import argparse
import json
import os
import sys
import textwrap
from pathlib import Path
from typing import Any, Sequence

from .functions import FUNCTIONS, FUNCTIONS_LIST, IN_ROUNDS, RASTER_KINDS, TILED, Function, Param

EXIT_COMPUTE, EXIT_USAGE, EXIT_INPUT, EXIT_OUTPUT = 1, 2, 3, 4


class CliError(Exception):
    def __init__(self, message: str, code: int) -> None:
        super().__init__(message)
        self.code = code


def cli_support(fn: Function) -> str | None:
    """Why the function cannot run from the command line, or None."""
    kinds = {p.kind for p in fn.params}
    if "callable" in kinds or "stack" in kinds:
        return "takes Python objects (a list of arrays or a function); use it from Python"
    return None


def _option(p: Param) -> str:
    return "--" + p.name.replace("_", "-")


def _points_function(fn: Function) -> bool:
    return any(p.kind == "points" for p in fn.params)


def build_parser(fn: Function) -> argparse.ArgumentParser:
    grids = fn.rasters
    if _points_function(fn):
        usage_inputs = "POINTS.csv OUTPUT"
    elif fn.tuple_result and all(o.kind not in ("f64", "u8") for o in fn.outputs):
        usage_inputs = "INPUT"
    else:
        usage_inputs = ("INPUT" if len(grids) == 1 else "INPUT [INPUT ...]") + " OUTPUT"
    # The documentation below the summary, then how the files map to grids,
    # whether --chunks applies, and the exit codes.
    notes = [p for p in fn.doc.split("\n\n")[1:] if p]
    if len(grids) > 1:
        names = ", ".join(p.name for p in grids)
        notes.append(f"Grids ({names}): one file per grid in this order, or one multi-band file with the band "
                     f"of each given by --NAME-band (default: bands 1 to {len(grids)} in order).")
    if fn.name in TILED:
        notes.append("With --chunks it runs tile by tile (each chunk alone, one small step over the chunks' "
                     "borders, each chunk alone again): the in-memory result, holding a few chunks at a time.")
    elif fn.name in IN_ROUNDS:
        notes.append("With --chunks it runs tile by tile in rounds (each round fills every chunk from its "
                     "neighbours' levels of the round before, kept in temporary files beside the output, until no "
                     "level changes): the in-memory result, holding a few chunks at a time.")
    elif fn.is_global:
        notes.append("Needs the whole grid in memory (--chunks is refused).")
    else:
        exact = ("the in-memory result" if fn.running_above is None else
                 f"the in-memory result (above radius {fn.running_above}, to the accuracy of its running window "
                 "sums)")
        reach = "on its own cell alone" if fn.halo == 0 else f"on the cells within {fn.halo} cells of it"
        notes.append(f"Local: each cell depends {reach}, so --chunks gives {exact}.")
    notes.append("Exit codes: 0 done, 1 refused by the computation, 2 bad usage, 3 bad input file, "
                 "4 output not writable.")
    parser = argparse.ArgumentParser(
        prog=f"velmora {fn.name}", usage=f"velmora {fn.name} {usage_inputs} [options]",
        description=fn.summary, epilog="\n\n".join(textwrap.fill(n, 100) for n in notes),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="+", metavar="FILE", help="input file(s) then the output file")
    for p in fn.options:
        if p.kind in ("points", "values", "pixels"):
            continue
        default = "" if p.required else f" (default: {p.default})"
        if p.name == "cell_size":
            parser.add_argument("--cell-size", type=float, default=None,
                                help=f"{p.help}; default: the input's cell width from its transform")
        elif p.kind == "bool":
            parser.add_argument(_option(p), action=argparse.BooleanOptionalAction, default=p.default,
                                help=p.help + default)
        elif p.kind == "int":
            parser.add_argument(_option(p), type=int, default=p.default, metavar="N", help=p.help + default)
        elif p.kind == "float":
            parser.add_argument(_option(p), type=float, default=p.default, metavar="X", help=p.help + default)
        else:
            choices = f" ({', '.join(p.choices)})" if p.choices else ""
            parser.add_argument(_option(p), default=p.default, metavar="NAME", help=p.help + choices + default)
    for p in grids:
        flags = [f"--{p.name.replace('_', '-')}-band"] + (["--band"] if len(grids) == 1 else [])
        parser.add_argument(*flags, dest=f"band_{p.name}", type=int, default=None, metavar="N",
                            help=f"band of the {p.name} grid (default: see above)")
    g = parser.add_argument_group("files")
    g.add_argument("--nodata", type=float, default=None,
                   help="input value to treat as missing (default: the file's own nodata value)")
    g.add_argument("--utm", action="store_true",
                   help="for a geographic grid (degrees): compute in its local UTM zone on square metric cells "
                        "and resample the result back onto the input's grid")
    g.add_argument("--resampling", default="bilinear", choices=("nearest", "bilinear", "cubic", "cubic_spline",
                   "lanczos", "average"), help="resampling of --utm for values (codes and masks: nearest); "
                   "default bilinear")
    if not fn.is_global or fn.name in TILED | IN_ROUNDS:
        g.add_argument("--chunks", type=int, default=None, metavar="CELLS",
                       help="compute chunk by chunk, CELLS x CELLS at a time, reading and writing by windows "
                            "(for rasters larger than memory)")
    g.add_argument("--compress", default="deflate", choices=("deflate", "lzw", "zstd", "none"),
                   help="compression of the output (default deflate, which every TIFF reader knows; zstd is "
                        "more than twice as fast at the same size, for GDAL-based readers)")
    g.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="progress bar (default: on when stderr is a terminal)")
    return parser


def list_functions() -> str:
    lines = []
    width = max(len(f.name) for f in FUNCTIONS_LIST)
    family = None
    for f in FUNCTIONS_LIST:
        if f.family != family:
            family = f.family
            lines.append(f"\n{family}:")
        note = "" if cli_support(f) is None else "  [Python only]"
        lines.append(f"  {f.name:<{width}}  {f.summary}{note}")
    return "\n".join(lines).lstrip("\n")


MAIN_HELP = """usage: velmora FUNCTION INPUT... OUTPUT [options]
       velmora --list
       velmora FUNCTION --help

Run a velmora function on raster files (GeoTIFF or anything GDAL reads).
The cell size comes from the input's transform; nodata cells are missing;
results keep the input's grid and CRS (float64 with NaN nodata, uint8 codes
with 0), written tiled and compressed.
"""


def main(argv: Sequence[str] | None = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    if not argv or argv[0] in ("-h", "--help"):
        print(MAIN_HELP)
        return 0 if argv else EXIT_USAGE
    if argv[0] == "--list":
        try:
            print(list_functions())
        except BrokenPipeError:  # velmora --list | head
            sys.stderr.close()
        return 0
    name = argv[0]
    fn = FUNCTIONS.get(name)
    if fn is None:
        close = [n for n in FUNCTIONS if name in n]
        hint = f" (did you mean {', '.join(close[:5])}?)" if close else ""
        print(f"velmora: unknown function {name!r}{hint}; velmora --list shows them all", file=sys.stderr)
        return EXIT_USAGE
    why = cli_support(fn)
    if why is not None:
        print(f"velmora: {name} {why}", file=sys.stderr)
        return EXIT_USAGE
    args = build_parser(fn).parse_args(argv[1:])
    try:
        run(fn, args)
    except CliError as e:
        print(f"velmora {name}: {e}", file=sys.stderr)
        return e.code
    except KeyboardInterrupt:
        print(f"velmora {name}: interrupted", file=sys.stderr)
        return 130
    except ImportError as e:
        extra = "dask" if "dask" in str(e) else "geo"
        print(f"velmora {name}: {e.name or e} is not installed: pip install 'velmora[{extra}]'", file=sys.stderr)
        return EXIT_USAGE
    return 0


def _show_progress(args: argparse.Namespace) -> bool:
    return sys.stderr.isatty() if args.progress is None else bool(args.progress)


def _split_files(fn: Function, files: list[str]) -> tuple[list[str], str | None]:
    grids = fn.rasters
    file_output = not (fn.tuple_result and all(o.kind not in ("f64", "u8") for o in fn.outputs))
    if not file_output:
        if len(files) != 1:
            raise CliError(f"expected one input file, got {len(files)} (this function prints its results)",
                           EXIT_USAGE)
        return files, None
    inputs, output = files[:-1], files[-1]
    if _points_function(fn):
        if len(inputs) != 1:
            raise CliError("expected POINTS.csv OUTPUT", EXIT_USAGE)
        return inputs, output
    if len(inputs) not in (1, len(grids)):
        raise CliError(f"expected {len(grids)} input file(s) (or one multi-band file) and an output, "
                       f"got {len(files)} file(s)", EXIT_USAGE)
    if not inputs:
        raise CliError("missing the input file", EXIT_USAGE)
    return inputs, output


def _sources(fn: Function, args: argparse.Namespace, inputs: list[str]) -> list[tuple[Param, str, int]]:
    grids = fn.rasters
    out = []
    for i, p in enumerate(grids):
        band = getattr(args, f"band_{p.name}")
        if len(inputs) == 1:
            out.append((p, inputs[0], band if band is not None else i + 1))
        else:
            out.append((p, inputs[i], band if band is not None else 1))
    return out


def _options(fn: Function, args: argparse.Namespace) -> dict[str, Any]:
    opts = {}
    for p in fn.options:
        if p.kind in ("points", "values", "pixels") or p.name == "cell_size":
            continue
        opts[p.name] = getattr(args, p.name)
    return opts


def _check_output(output: str) -> None:
    from .zarrfile import is_zarr
    dest = Path(output)
    parent = dest.parent if str(dest.parent) else Path(".")
    if dest.is_dir() and not is_zarr(output):
        raise CliError(f"{output}: is a directory", EXIT_OUTPUT)
    if not parent.is_dir():
        raise CliError(f"{output}: directory {parent} does not exist", EXIT_OUTPUT)
    if not os.access(parent, os.W_OK | os.X_OK) or (dest.exists() and not os.access(dest, os.W_OK)):
        raise CliError(f"{output}: not writable", EXIT_OUTPUT)


def run(fn: Function, args: argparse.Namespace) -> None:
    from . import georef
    from .geotiff import MissingBandError, RasterFileError, RasterWriteError

    inputs, output = _split_files(fn, args.files)
    if output is not None:
        if any(Path(output).resolve() == Path(i).resolve() for i in inputs):
            raise CliError(f"{output}: the output would overwrite an input", EXIT_USAGE)
        _check_output(output)
    try:
        if _points_function(fn):
            assert output is not None
            _run_points(fn, args, inputs[0], output)
        elif getattr(args, "chunks", None) is not None:
            assert output is not None
            run_chunks = _run_tiled if fn.name in TILED else _run_rounds if fn.name in IN_ROUNDS else _run_chunked
            run_chunks(fn, args, inputs, output)
        else:
            _run_memory(fn, args, inputs, output)
    except MissingBandError as e:
        raise CliError(str(e), EXIT_USAGE) from None
    except RasterFileError as e:
        raise CliError(str(e), EXIT_INPUT) from None
    except georef.GeoreferenceError as e:
        raise CliError(str(e), EXIT_USAGE) from None
    except RasterWriteError as e:
        raise CliError(f"{output}: cannot be written ({e})", EXIT_OUTPUT) from None
    except (PermissionError, IsADirectoryError) as e:
        raise CliError(f"{output}: cannot be written ({e.strerror or e})", EXIT_OUTPUT) from None
    except (ValueError, OverflowError, TypeError, MemoryError) as e:
        raise CliError(str(e), EXIT_COMPUTE) from None


def _read_all(fn: Function, args: argparse.Namespace, inputs: list[str]) -> tuple[dict[str, Any], Any]:
    from .geotiff import read_geotiff
    arrays: dict[str, Any] = {}
    first = None
    for p, path, band in _sources(fn, args, inputs):
        grid = read_geotiff(path, band, kind=p.kind, nodata=args.nodata)
        if first is None:
            first = grid
        elif grid.data.shape != first.data.shape:
            raise CliError(f"{path}: grid of {grid.data.shape[0]} x {grid.data.shape[1]} cells differs from "
                           f"{first.path} ({first.data.shape[0]} x {first.data.shape[1]})", EXIT_USAGE)
        arrays[p.name] = grid.data
    assert first is not None
    return arrays, first


def _cell_size(fn: Function, args: argparse.Namespace, grid: Any) -> dict[str, Any]:
    """The cell_size argument: --cell-size, else the grid's cell width where
    the result depends on it (a geographic grid refused there)."""
    from . import georef
    if not any(p.name == "cell_size" for p in fn.params):
        return {}
    if args.cell_size is not None:
        return {"cell_size": args.cell_size}
    if not fn.uses_cell_size:
        return {}
    georef.refuse_geographic(grid.crs, grid.path, fn.name)
    return {"cell_size": grid.cell_size()}


def _run_memory(fn: Function, args: argparse.Namespace, inputs: list[str], output: str | None) -> None:
    from . import georef
    from .api import call_module
    from .geotiff import reproject, utm_grid, write_geotiff

    arrays, first = _read_all(fn, args, inputs)
    profile = first.profile
    use_utm = bool(args.utm and fn.uses_cell_size and georef.is_geographic(first.crs)
                   and args.cell_size is None)
    if use_utm:
        utm = utm_grid(profile)
        arrays = {n: reproject(a, profile, utm.profile, args.resampling) for n, a in arrays.items()}
        opts = {"cell_size": georef.cell_size(tuple(utm.profile["transform"]), first.path + " (UTM)")}
    else:
        opts = _cell_size(fn, args, first)
    result = call_module(fn, {**arrays, **opts, **_options(fn, args)})
    outputs = list(result) if fn.tuple_result else [result]
    grids = [(r, o) for r, o in zip(outputs, fn.outputs) if o.kind in ("f64", "u8")]
    numbers = {o.name: r for r, o in zip(outputs, fn.outputs) if o.kind not in ("f64", "u8")}
    if numbers:
        print(json.dumps(numbers))
    if not grids or output is None:
        return
    if use_utm:
        grids = [(reproject(r, utm.profile, profile, args.resampling), o) for r, o in grids]
    write_geotiff(output, [r for r, _ in grids], profile, grids[0][1].kind, args.compress)


def _run_points(fn: Function, args: argparse.Namespace, points: str, output: str) -> None:
    import numpy as np
    from rasterio.transform import from_origin

    from .api import call_module
    from .geotiff import write_geotiff

    p = Path(points)
    if not p.is_file():
        raise CliError(f"{points}: no such file", EXIT_INPUT)
    try:
        table = np.loadtxt(p, delimiter=",", ndmin=2, comments="#",
                           skiprows=1 if not p.read_text().lstrip()[:1].lstrip("-+.").isdigit() else 0)
    except (ValueError, UnicodeDecodeError) as e:
        raise CliError(f"{points}: not a CSV of x,y,value rows ({e})", EXIT_INPUT) from None
    if table.shape[1] != 3:
        raise CliError(f"{points}: expected three columns x,y,value, got {table.shape[1]}", EXIT_INPUT)
    opts = _options(fn, args)
    result = call_module(fn, {"points_xy": np.ascontiguousarray(table[:, :2]),
                              "values": np.ascontiguousarray(table[:, 2:3]), **opts})
    size = float(opts["cellsize"])
    profile = {"width": result.shape[1], "height": result.shape[0], "crs": None,
               "transform": from_origin(0.0, result.shape[0] * size, size, size)}
    write_geotiff(output, [result], profile, "f64", args.compress)


def _chunked_sources(fn: Function, args: argparse.Namespace, inputs: list[str]) -> list[tuple[Param, str, int]]:
    """The input rasters of a run by chunks, after the checks every such run
    makes."""
    if args.utm:
        raise CliError("--utm reprojects the whole grid and cannot be combined with --chunks", EXIT_USAGE)
    if args.chunks < 1:
        raise CliError("--chunks must be at least 1", EXIT_USAGE)
    # GDAL keeps up to 5 % of the machine's memory of blocks in its cache,
    # which would dwarf the chunks; a small cache serves windowed reads and
    # writes as well. Read at GDAL's first block access, so set before it.
    os.environ.setdefault("GDAL_CACHEMAX", "64")
    return _sources(fn, args, inputs)


def chunk_windows(shape: tuple[int, int], size: int, halo: int) -> list[tuple[tuple[int, int, int, int],
                                                                             tuple[int, int, int, int]]]:
    """For each chunk of `size` x `size` cells in row-major order: the window
    to read (the chunk and `halo` cells around it, clipped to the grid) and
    the chunk's place in it, both as (row0, row1, col0, col1)."""
    rows, cols = shape
    out = []
    for r0 in range(0, rows, size):
        r1 = min(r0 + size, rows)
        for c0 in range(0, cols, size):
            c1 = min(c0 + size, cols)
            read = (max(r0 - halo, 0), min(r1 + halo, rows), max(c0 - halo, 0), min(c1 + halo, cols))
            out.append((read, (r0 - read[0], r1 - read[0], c0 - read[2], c1 - read[2])))
    return out


def _run_tiled(fn: Function, args: argparse.Namespace, inputs: list[str], output: str) -> None:
    """The flat fill or the D8 accumulation tile by tile: a first pass of
    dask tasks reads each chunk's window and keeps only its border summary,
    one step joins the borders, and a second pass reads each window again,
    repeats its chunk's local work and writes its part. Memory stays at a few
    chunks plus the borders, whatever the size of the raster."""
    import threading

    import dask
    import numpy as np
    from rasterio.windows import Window

    import _velmora_tiles as stages

    from . import convert
    from .geotiff import open_windows, writing

    [(param, path, band)] = _chunked_sources(fn, args, inputs)
    src = open_windows(path, band)
    nodata = args.nodata if args.nodata is not None else src.nodata
    rows, cols = src.shape
    tiles = [(r0, c0, min(args.chunks, rows - r0), min(args.chunks, cols - c0), rows, cols)
             for r0 in range(0, rows, args.chunks) for c0 in range(0, cols, args.chunks)]
    fill = fn.name == "priority_flood_flat_compute"
    halo = 1 if fill else 0  # the fill tells cells next to missing cells of other chunks

    def window(t: tuple[int, ...]) -> Any:
        r0, c0, h, w = t[:4]
        block = src[max(r0 - halo, 0):min(r0 + h + halo, rows), max(c0 - halo, 0):min(c0 + w + halo, cols)]
        return convert.convert(param.kind, block, param.name, nodata)

    def first(t: tuple[int, ...]) -> Any:
        return stages.flat_fill_tile(window(t), t, None)[1] if fill else stages.accumulation_tile(window(t), t)

    def compute(tasks: list[Any]) -> Any:
        if _show_progress(args):
            from dask.diagnostics import ProgressBar
            with ProgressBar(out=sys.stderr):
                return dask.compute(*tasks, scheduler="threads")
        return dask.compute(*tasks, scheduler="threads")

    summaries = list(compute([dask.delayed(first)(t) for t in tiles]))
    solved = (stages.flat_fill_solve if fill else stages.accumulation_solve)(summaries)
    write_lock = threading.Lock()
    with writing(output, src.profile, "f64", 1, args.compress, args.chunks) as dst:
        def last(k: int) -> None:
            t = tiles[k]
            if fill:
                part = stages.flat_fill_finish(stages.flat_fill_tile(window(t), t, None)[0], solved[k])
            else:
                part = stages.accumulation_finish(window(t), summaries[k], solved[k])
            with write_lock:
                dst.write(part, 1, window=Window(t[1], t[0], t[3], t[2]))

        compute([dask.delayed(last)(k) for k in range(len(tiles))])


def _neighbour_tiles(tiles: Sequence[tuple[int, ...]]) -> list[list[int]]:
    """For each tile, the tiles that share an edge or a corner with it."""
    at = {t[:2]: k for k, t in enumerate(tiles)}
    row_starts = sorted({t[0] for t in tiles})
    col_starts = sorted({t[1] for t in tiles})
    out = []
    for t in tiles:
        i, j = row_starts.index(t[0]), col_starts.index(t[1])
        out.append([at[row_starts[i + di], col_starts[j + dj]] for di in (-1, 0, 1) for dj in (-1, 0, 1)
                    if (di or dj) and 0 <= i + di < len(row_starts) and 0 <= j + dj < len(col_starts)])
    return out


def _run_rounds(fn: Function, args: argparse.Namespace, inputs: list[str], output: str) -> None:
    """The fills that rise along the flood's path (fill_depressions,
    priority_flood_fill) tile by tile from files, in rounds: the outlets come
    from the flat fill's first two stages, then every round fills each chunk
    from its window and its neighbours' levels of the round before (+inf at
    first), read from the previous round's temporary file, and writes the
    next. A chunk reads only its neighbours' border cells, so one none of
    whose neighbours' borders changed keeps its levels, and the rounds end
    when no border changes (the chunks' insides are then final). A chunk given its neighbours' final levels gives the
    whole-grid result bit for bit, so the rounds end on the in-memory
    result. Memory: a few chunks and the borders."""
    import tempfile
    import threading

    import dask
    import numpy as np
    from rasterio.windows import Window

    import _velmora_tiles as stages

    from . import convert, georef
    from .geotiff import open_windows, writing
    from .tiled import _outlets

    [(param, path, band)] = _chunked_sources(fn, args, inputs)
    src = open_windows(path, band)
    nodata = args.nodata if args.nodata is not None else src.nodata
    profile = src.profile
    if fn.name == "fill_depressions":
        if args.cell_size is not None:
            cell_size = args.cell_size
        else:
            georef.refuse_geographic(profile.get("crs"), path, fn.name)
            cell_size = georef.cell_size(tuple(profile["transform"]), path)
        rise, method = 0.01 * abs(cell_size), 0
    else:
        rise, method = 1e-5, 1
    rows, cols = src.shape
    size = args.chunks
    tiles = [(r0, c0, min(size, rows - r0), min(size, cols - c0), rows, cols)
             for r0 in range(0, rows, size) for c0 in range(0, cols, size)]

    def window(reader: Any, t: tuple[int, ...]) -> Any:
        """The chunk and its ring of one cell where the grid goes on."""
        r0, c0, h, w = t[:4]
        return reader[max(r0 - 1, 0):min(r0 + h + 1, rows), max(c0 - 1, 0):min(c0 + w + 1, cols)]

    def dem_window(t: tuple[int, ...]) -> Any:
        return convert.convert(param.kind, window(src, t), param.name, nodata)

    def inner(t: tuple[int, ...]) -> tuple[slice, slice]:
        """Where the chunk lies in its window."""
        top, left = int(t[0] > 0), int(t[1] > 0)
        return slice(top, top + t[2]), slice(left, left + t[3])

    def place(t: tuple[int, ...]) -> Any:
        return Window(t[1], t[0], t[3], t[2])

    def compute(tasks: list[Any]) -> list[Any]:
        if _show_progress(args):
            from dask.diagnostics import ProgressBar
            with ProgressBar(out=sys.stderr):
                return list(dask.compute(*tasks, scheduler="threads"))
        return list(dask.compute(*tasks, scheduler="threads"))

    write_lock = threading.Lock()

    def write(dst: Any, part: Any, t: tuple[int, ...], kind: str = "f64") -> None:
        with write_lock:
            dst.write(np.ascontiguousarray(part, dtype=np.uint8 if kind == "u8" else np.float64), 1, window=place(t))

    # The outlets (the grid's ring, and cells next to missing cells in basins
    # cut off from it), from the flat fill's first two stages.
    borders = compute([dask.delayed(lambda t: stages.flat_fill_tile(dem_window(t), t, None)[1])(t) for t in tiles])
    levels = stages.flat_fill_solve(borders)
    del borders
    parent = Path(output).parent if str(Path(output).parent) else Path(".")
    try:
        import zarr  # noqa: F401
        suffix = ".zarr"
    except ImportError:
        suffix = ".tif"
    with tempfile.TemporaryDirectory(prefix=f".{Path(output).name}.rounds-", dir=parent) as folder:
        outlets_path = Path(folder) / f"outlets{suffix}"
        with writing(outlets_path, profile, "u8", 1, "none", size) as dst:
            compute([dask.delayed(lambda k, t: write(dst, _outlets(dem_window(t), t, levels, k), t, "u8"))(k, t)
                     for k, t in enumerate(tiles)])
        outlets = open_windows(outlets_path)

        def outlet_tile(t: tuple[int, ...]) -> Any:
            r0, c0, h, w = t[:4]
            return np.ascontiguousarray(outlets[r0:r0 + h, c0:c0 + w])

        if rows < 3 or cols < 3 or not np.isfinite(rise):
            # Grids too small to fill stay as they are; without a finite
            # rise only the outlets keep a level.
            def last(t: tuple[int, ...]) -> Any:
                dem = dem_window(t)[inner(t)]
                return dem if rows < 3 or cols < 3 else np.where(outlet_tile(t).astype(bool), dem, np.nan)

            with writing(output, profile, "f64", 1, args.compress, size) as dst:
                compute([dask.delayed(lambda t: write(dst, last(t), t))(t) for t in tiles])
            return

        neighbours = _neighbour_tiles(tiles)
        changed = [True] * len(tiles)  # per chunk: whether a cell of its border changed
        previous: Any = None
        round_ = 0
        while True:
            redo = [round_ == 0 or any(changed[n] for n in neighbours[k]) for k in range(len(tiles))]

            def fill(k: int, dst: Any) -> bool:
                t = tiles[k]
                if previous is None:
                    dem = dem_window(t)
                    before = np.where(np.isnan(dem), np.nan, np.inf)
                else:
                    before = np.ascontiguousarray(window(previous, t))
                if not redo[k]:
                    write(dst, before[inner(t)], t)
                    return False
                if previous is not None:
                    dem = dem_window(t)
                top, left = int(t[0] > 0), int(t[1] > 0)
                part = stages.rising_fill_tile(dem, top, left, t[2], t[3], before, outlet_tile(t), rise, method)
                write(dst, part, t)
                differ = part.view(np.uint64) != np.ascontiguousarray(before[inner(t)]).view(np.uint64)
                return bool(differ[0].any() or differ[-1].any() or differ[:, 0].any() or differ[:, -1].any())

            current = Path(folder) / f"levels{round_ % 2}{suffix}"
            with writing(current, profile, "f64", 1, "none", size) as dst:
                changed = compute([dask.delayed(fill)(k, dst) for k in range(len(tiles))])
            previous = open_windows(current)
            round_ += 1
            if not any(changed):
                break
        final = previous
        with writing(output, profile, "f64", 1, args.compress, size) as dst:
            compute([dask.delayed(lambda t: write(dst, window(final, t)[inner(t)], t))(t) for t in tiles])


def _run_chunked(fn: Function, args: argparse.Namespace, inputs: list[str], output: str) -> None:
    """Chunk by chunk, each a dask task that reads its window with the halo,
    computes and writes its part: the tasks share nothing, so memory stays at
    a few chunks whatever the size of the raster (dask's map_overlap would
    keep whole rows of neighbouring chunks alive)."""
    import threading

    import dask
    import numpy as np
    from rasterio.windows import Window

    from . import convert, georef
    from .api import module_function
    from .geotiff import open_windows, writing

    sources = [(p, open_windows(path, band)) for p, path, band in _chunked_sources(fn, args, inputs)]
    first = sources[0][1]
    for p, src in sources[1:]:
        if src.shape != first.shape:
            raise CliError(f"{src.path}: grid of {src.shape} differs from {first.path} ({first.shape})", EXIT_USAGE)
    profile = first.profile
    opts: dict[str, Any] = _options(fn, args)
    if any(p.name == "cell_size" for p in fn.params):
        if args.cell_size is not None:
            opts["cell_size"] = args.cell_size
        elif fn.uses_cell_size:
            georef.refuse_geographic(profile.get("crs"), first.path, fn.name)
            opts["cell_size"] = georef.cell_size(tuple(profile["transform"]), first.path)
    halo = fn.halo_for(**opts)
    assert halo is not None
    target = module_function(fn.name)
    kind = fn.outputs[0].kind
    write_lock = threading.Lock()

    with writing(output, profile, kind, 1, args.compress, args.chunks) as dst:
        def chunk(read: tuple[int, int, int, int], keep: tuple[int, int, int, int]) -> None:
            r0, r1, c0, c1 = read
            grids = []
            for p, src in sources:
                block = src[r0:r1, c0:c1]
                nodata = args.nodata if args.nodata is not None else src.nodata
                grids.append(convert.convert(p.kind, block, p.name, nodata))
            result = target(*grids, **opts)[keep[0]:keep[1], keep[2]:keep[3]]
            window = Window(c0 + keep[2], r0 + keep[0], keep[3] - keep[2], keep[1] - keep[0])
            with write_lock:
                dst.write(np.ascontiguousarray(result), 1, window=window)

        tasks = [dask.delayed(chunk)(read, keep) for read, keep in chunk_windows(first.shape, args.chunks, halo)]
        if _show_progress(args):
            from dask.diagnostics import ProgressBar
            with ProgressBar(out=sys.stderr):
                dask.compute(*tasks, scheduler="threads")
        else:
            dask.compute(*tasks, scheduler="threads")


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
