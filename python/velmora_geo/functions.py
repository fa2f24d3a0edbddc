"""Every function of the ``velmora`` module, described as plain data.

One row per function, in registration order: its parameters (names, kinds and
defaults, in the order of the text signature), its outputs, the halo a chunk
needs for the chunk's result to equal the whole grid's result, and its full
documentation. The type stubs, the command line, the xarray and dask wrappers
and the robustness tests are generated from this table; a test ties it to
``velmora.__all__`` and to each function's ``__text_signature__``, so that a
function without a row fails.

This module imports nothing beyond the standard library.

Parameter kinds
  raster    2-D float64 grid (elevations, bands, values); missing cells NaN
  codes     2-D uint8 grid of D8 codes (1 east, counter-clockwise to 8 south-east)
  mask      2-D uint8 grid, non-zero where set
  stack     list of 2-D float64 grids of one shape
  points    (N, 2) float64 array of x, y
  values    (N, 1) float64 array, one value per point
  pixels    2-D float64 array of pixel coordinates (column or row)
  float, int (unsigned 64-bit), bool, str, callable

Halo
  an int, or an expression over the function's parameters (``radius + 1``):
  how many cells around a chunk decide its cells. ``GLOBAL`` marks functions
  whose cells depend on the whole grid (hydrology, viewsheds, gridding,
  clustering, grid-wide statistics); they cannot be computed chunk by chunk.

Output kinds
  f64, u8 (grids), float, int (numbers in a tuple result)
"""
from __future__ import annotations

import math
from typing import NamedTuple

GLOBAL = "global"
# Global functions that still run on chunked arrays, tile by tile
# (velmora_geo.tiled): each chunk alone, one small step over the chunks'
# borders, each chunk alone again (TILED), or rounds of every chunk filled
# with its neighbours' levels of the round before until nothing changes
# (IN_ROUNDS). Both run on dask arrays and, with --chunks, from files.
TILED = frozenset({"priority_flood_flat_compute", "flow_accumulation_d8"})
IN_ROUNDS = frozenset({"fill_depressions", "priority_flood_fill"})


class _Required:
    def __repr__(self) -> str:
        return "REQUIRED"


REQUIRED = _Required()

RASTER_KINDS = ("raster", "codes", "mask")


class Param(NamedTuple):
    name: str
    kind: str
    default: object = REQUIRED
    help: str = ""
    choices: tuple[str, ...] = ()

    @property
    def required(self) -> bool:
        return self.default is REQUIRED


class Output(NamedTuple):
    name: str
    kind: str
    help: str = ""


class Function(NamedTuple):
    name: str
    family: str
    params: tuple[Param, ...]
    outputs: tuple[Output, ...]
    halo: int | str
    doc: str
    # Window sums switch to running sums above this radius; chunked results
    # then agree with the in-memory ones to the running sums' accuracy, not
    # bit for bit (their last bits depend on where a run starts). None: exact.
    running_above: int | None = None

    @property
    def is_global(self) -> bool:
        return self.halo == GLOBAL

    @property
    def rasters(self) -> tuple[Param, ...]:
        return tuple(p for p in self.params if p.kind in RASTER_KINDS)

    @property
    def options(self) -> tuple[Param, ...]:
        return tuple(p for p in self.params if p.kind not in RASTER_KINDS)

    @property
    def uses_cell_size(self) -> bool:
        """Whether the result depends on the cell size (and so on its units)."""
        return CELL in self.params

    @property
    def summary(self) -> str:
        return self.doc.split("\n", 1)[0]

    @property
    def tuple_result(self) -> bool:
        return len(self.outputs) > 1

    def signature(self) -> str:
        """The text signature, as the module reports it."""
        parts = []
        for p in self.params:
            if p.required:
                parts.append(p.name)
            elif isinstance(p.default, str):
                parts.append(f'{p.name}="{p.default}"')
            else:
                parts.append(f"{p.name}={p.default!r}")
        return "(" + ", ".join(parts) + ")"

    def halo_for(self, **arguments: object) -> int | None:
        """The halo in cells for these arguments (defaults fill the rest);
        None for a global function."""
        if self.is_global:
            return None
        if isinstance(self.halo, int):
            return self.halo
        names = {p.name: p.default for p in self.params if not p.required}
        names.update(arguments)
        names.update(ceil=math.ceil, max=max, min=min, gauss_radius=gauss_radius)
        value = eval(self.halo, {"__builtins__": {}}, names)  # noqa: S307 - constant table expressions
        # A negative radius is the module's to refuse (OverflowError) when
        # the chunks are computed; it reaches no cells.
        return max(int(value), 0)

    def exact_when_chunked(self, **arguments: object) -> bool:
        if self.running_above is None:
            return True
        radius = arguments.get("radius", dict((p.name, p.default) for p in self.params)["radius"])
        return int(radius) <= self.running_above  # type: ignore[call-overload]


def gauss_radius(sigma: float) -> int:
    """Kernel radius of the Gaussian smoothing: max(ceil(3 sigma), 1), the
    ceiling saturated to the unsigned 64-bit range (NaN and negatives: 0)."""
    s = float(sigma) * 3.0
    if not s > 0.0:
        return 1
    if s >= 2.0**64:
        return 2**64 - 1
    return max(math.ceil(s), 1)


# --- shared parameter rows -------------------------------------------------

def _dem(name: str = "dem", help: str = "elevations, float64; NaN marks missing cells") -> Param:
    return Param(name, "raster", help=help)


CELL = Param("cell_size", "float", 1.0, "width of a cell in the units of the elevations (sign ignored)")
CELL_UNUSED = Param("cell_size", "float", 1.0, "accepted for uniformity; has no effect on the result")
DATA = Param("data", "raster", help="values, float64; NaN marks missing cells")
CLASSES = Param("classification", "raster",
                help="class map, float64; a cell's class is its value rounded half away from zero; NaN cells are left out")
FDIR = Param("fdir", "codes", help="D8 codes, uint8: 1 east, counter-clockwise to 8 south-east; 0 and codes above 8 mean no outflow")


def _radius(default: int, help: str = "window radius in cells") -> Param:
    return Param("radius", "int", default, help)


def _band(name: str) -> Param:
    return Param(name, "raster", help=f"{name.replace('_', ' ')} band, float64")


F64 = (Output("result", "f64"),)


def _f(name: str, family: str, params: tuple[Param, ...], halo: int | str, doc: str,
       outputs: tuple[Output, ...] = F64, running_above: int | None = None) -> Function:
    return Function(name, family, params, outputs, halo, doc.strip(), running_above)


_BORDER3 = "The one-cell border has no full 3 x 3 window and holds the marker, as do cells whose window has a NaN."

_ND = ("Normalized difference ({a} - {b}) / ({a} + {b}) of two co-registered bands of one shape; NaN where a band "
       "is NaN or the denominator's magnitude is below 1e-10. Values are not clamped. Bands of different shapes "
       "raise ValueError('Raster size mismatch: ...').")


def _nd(name: str, a: str, b: str, title: str) -> Function:
    return _f(name, "indices", (_band(a), _band(b)), 0, f"{title}.\n\n" + _ND.format(a=a, b=b))


_FOCAL = ("The {stat} of the non-NaN cells of the square window of `radius` cells around each cell (with "
          "`circular`, the disc dr^2 + dc^2 <= radius^2), clipped at the grid's edges; NaN where the window holds "
          "no value.{extra} Radius 0 raises ValueError; a radius larger than the grid reaches only what the grid "
          "holds.")


def _focal(name: str, stat: str, extra: str = "", running: bool = False) -> Function:
    return _f(name, "focal", (DATA, _radius(1), Param("circular", "bool", False, "disc instead of square window")),
              "radius", f"Focal {stat} of a moving window.\n\n" + _FOCAL.format(stat=stat, extra=extra),
              running_above=1 if running else None)


_MORPH_R = Param("radius", "int", 1, "half-side of the square structuring element in cells (at least 1)")


def _morph(name: str, what: str, halo: str, doc: str) -> Function:
    return _f(name, "filters", (DATA, _MORPH_R), halo,
              f"{what}.\n\n{doc} Radius 0 raises ValueError; a square wider or taller than the grid gives all NaN.")


_HORIZON = ("Step k of a line visits the cell nearest to k unit steps along it (halves away from zero); a line "
            "stops at the grid's edge or at its first NaN cell. NaN cells are NaN. {zero} raises ValueError, and "
            "so do `directions` 0 and more than 65 536 directions.")

_DIRS = Param("directions", "int", 8, "number of equally spaced compass directions (1 to 65 536)")

_VIEW = (
    _dem(), CELL,
    Param("observer_row", "int", 0, "row of the observer cell (must lie on the grid and hold a value)"),
    Param("observer_col", "int", 0, "column of the observer cell"),
    Param("observer_height", "float", 1.8, "eye height above the ground, in elevation units"),
    Param("target_height", "float", 0.0, "height above the ground of the cells looked at"),
    Param("max_radius", "int", 0, "range in cells; 0 covers the whole grid"),
)

_MFD_FILL = ("The DEM is filled first (as fill_depressions does) and its valid cells swept from the highest to the "
             "lowest; finite terrain never gives a NaN or infinite accumulation. 0 at NaN cells.")

_INTERP = (
    Param("points_xy", "points", help="(N, 2) float64 array of x, y map coordinates"),
    Param("values", "values", help="(N, 1) float64 array, one value per point"),
    Param("grid_rows", "int", 100, "rows of the output grid"),
    Param("grid_cols", "int", 100, "columns of the output grid"),
    Param("cellsize", "float", 1.0, "cell width; the grid's top-left corner is at (0, grid_rows * cellsize)"),
)
_INTERP_DOC = ("Row 0 is at the top. `points_xy` must have two columns and `values` one per point (ValueError "
               "otherwise); no points raise ValueError. A grid of no cells gives an empty array; one too large to "
               "address raises ValueError.")

_CTYPES = ("mean_h", "mean", "gaussian_k", "gaussian", "unsphericity_m", "unsphericity", "difference_e",
           "difference", "minimal_kmin", "kmin", "maximal_kmax", "kmax", "horizontal_kh", "kh", "vertical_kv", "kv",
           "horizontal_excess_khe", "khe", "vertical_excess_kve", "kve", "accumulation_ka", "ka", "ring_kr", "kr",
           "rotor", "laplacian")

FUNCTIONS_LIST: tuple[Function, ...] = (
    _f("slope", "terrain", (_dem(), CELL, Param("units", "str", "degrees",
       '"percent" or "pct" for percent rise, any other string for degrees', ("degrees", "percent", "pct"))), 1,
       f"Horn slope of a DEM in degrees (0 to 90) or percent.\n\n{_BORDER3} The marker is NaN."),
    _f("aspect_degrees", "terrain", (_dem(), CELL), 1,
       "Aspect: direction of steepest descent, degrees clockwise from north in [0, 360).\n\n"
       "-1 on the border, at missing windows and on flat ground. Does not depend on cell_size."),
    _f("hillshade_compute", "terrain", (_dem(), CELL,
       Param("azimuth", "float", 315.0, "direction the light comes from, degrees clockwise from north"),
       Param("altitude", "float", 45.0, "height of the light above the horizon, degrees")), 1,
       "Relief shading 0..255 under one light.\n\nThe slope facing the light is brightest (the default lights "
       "slopes facing north-west). 0 on the border and at missing windows."),
    _f("multidirectional_hillshade", "terrain", (_dem(), CELL), 1,
       "Relief shading 0..255 under six lights around the compass at altitude 45, weighted towards side light.\n\n"
       "0 on the border and at missing windows."),
    _f("curvature_compute", "terrain", (_dem(), CELL, Param("ctype", "str", "general",
       '"general", "profile", or "plan" / "tangential"; other names mean general',
       ("general", "profile", "plan", "tangential"))), 1,
       f"Curvature of the quadratic fitted to the 3 x 3 window.\n\n{_BORDER3} The marker is NaN."),
    _f("tpi_compute", "terrain", (_dem(), CELL_UNUSED, _radius(3)), "radius",
       "Topographic position index: centre minus the mean of the square window.\n\nThe centre is excluded and NaN "
       "neighbours skipped; NaN at NaN centres and on a frame `radius` cells wide (radius 0: all NaN).",
       running_above=4),
    _f("tri_compute", "terrain", (_dem(), CELL_UNUSED), 1,
       "Terrain ruggedness index: root mean square difference to the eight neighbours.\n\nNaN neighbours are "
       "skipped; NaN at NaN centres and on the one-cell border."),
    _f("geomorphons_compute", "visibility", (_dem(), CELL,
       Param("flatness", "float", 1.0, "angle in degrees below which a direction counts as level"),
       _radius(10, "search distance in cells along each of the eight directions (at least 1)")), "radius",
       "Geomorphon landform codes (uint8).\n\nFrom the steepest rise and drop seen along the eight compass "
       "directions within `radius` cells: 1 flat, 2 peak, 3 ridge, 4 shoulder, 5 spur, 6 slope, 7 hollow, "
       "8 footslope, 9 valley, 10 pit; 0 at NaN cells. Radius 0 raises ValueError.", (Output("codes", "u8"),)),
    _f("northness_compute", "terrain", (_dem(), CELL), 1,
       "Northness: cosine of aspect (+1 facing north).\n\nNaN where aspect is -1 (border, missing windows, flat)."),
    _f("eastness_compute", "terrain", (_dem(), CELL), 1,
       "Eastness: sine of aspect (+1 facing east).\n\nNaN where aspect is -1 (border, missing windows, flat)."),
    _f("dev_compute", "terrain", (_dem(), CELL_UNUSED, _radius(10)), "radius",
       "Deviation from mean elevation: TPI over the standard deviation of the square window.\n\n0 where the window "
       "is constant; NaN at NaN centres, with fewer than two valid neighbours and on a frame `radius` wide.",
       running_above=10),
    _f("shape_index_compute", "terrain", (_dem(), CELL), 1,
       f"Shape index in [-1, 1] from the principal curvatures.\n\nNaN on planar cells. {_BORDER3} The marker is NaN."),
    _f("curvedness_compute", "terrain", (_dem(), CELL), 1,
       f"Curvedness from the principal curvatures.\n\n{_BORDER3} The marker is NaN."),
    _f("sky_view_factor_compute", "visibility", (_dem(), CELL,
       Param("directions", "int", 16, "number of equally spaced lines (1 to 65 536)"),
       _radius(10, "number of unit steps along each line (at least 1)")), "radius",
       "Sky view factor: share of the sky left open, 1 - mean of sin^2 of the horizon angle.\n\n1 on flat ground. "
       + _HORIZON.format(zero="Radius 0")),
    _f("uncertainty_slope", "terrain", (_dem(), CELL,
       Param("dem_rmse", "float", 1.0, "standard deviation of the elevation errors (> 0)")), 1,
       "Standard deviation of the Evans-Young slope (radians) from independent elevation errors of `dem_rmse`.\n\n"
       f"{_BORDER3} The marker is NaN. dem_rmse <= 0 raises ValueError."),
    _f("viewshed_compute", "visibility", _VIEW, GLOBAL,
       "Viewshed by rays (uint8): 1 where a cell is visible from the observer, else 0.\n\nRays run to every cell of "
       "the square of half-side `max_radius`, stopping at the edge or at a NaN cell. An observer off the grid or on "
       "a NaN cell raises ValueError; a ray range above 2 097 152 cells raises ValueError.",
       (Output("visible", "u8"),)),
    _f("openness_positive", "visibility", (_dem(), CELL, _DIRS, _radius(10, "number of unit steps along each line (at least 1)")),
       "radius", "Positive openness: mean of 90 degrees minus the steepest rise over the lines, in [0, 90].\n\n"
       + _HORIZON.format(zero="Radius 0")),
    _f("openness_negative", "visibility", (_dem(), CELL, _DIRS, _radius(10, "number of unit steps along each line (at least 1)")),
       "radius", "Negative openness: mean of 90 degrees minus the steepest drop over the lines, in [0, 90].\n\n"
       + _HORIZON.format(zero="Radius 0")),
    _f("mrvbf_compute", "visibility", (_dem(), CELL), GLOBAL,
       "Multi-resolution valley bottom and ridge top flatness: tuple (mrvbf, mrrtf).\n\nThree steps of smoothing "
       "with windows tied to the grid's size; a cell flat and low (high) at step P scores in (P + 1, P + 1.5]; 0 "
       "on the border, at missing cells and where nothing scores.",
       (Output("mrvbf", "f64"), Output("mrrtf", "f64"))),
    _f("vrm_compute", "terrain", (_dem(), CELL_UNUSED, _radius(1)), "radius + 1",
       "Vector ruggedness measure: 1 - length of the mean unit normal over the window.\n\n0 smooth, towards 1 rough; "
       "NaN on a frame `radius + 1` wide and where no normal counts. Grids smaller than 3 x 3 raise ValueError.",
       running_above=2),
    _f("advanced_curvature", "terrain", (_dem(), CELL, Param("ctype", "str", "mean_h",
       "one of the fourteen curvatures (short forms accepted); an unknown name raises ValueError", _CTYPES)), 1,
       "One curvature of the complete local system (Florinsky) from the 3 x 3 quadratic fit.\n\n"
       f"{_BORDER3} The marker is NaN."),
    _f("fill_depressions", "hydrology", (_dem(), CELL), GLOBAL,
       "Depressions filled so that every cell drains to an outlet, rising by 0.01 per unit of distance.\n\nThe "
       "outer ring and NaN cells are unchanged; every valid cell comes back at or above its value; cells next to "
       "NaN act as outlets."),
    _f("priority_flood_fill", "hydrology", (_dem(), CELL), GLOBAL,
       "Depressions flooded to their spill level, rising by 1e-5 per cell from the outlet.\n\nThe outer ring and "
       "NaN cells are unchanged."),
    _f("flow_direction_d8", "hydrology", (_dem(), CELL), 1,
       "D8 flow direction codes (uint8) of the steepest strictly positive drop.\n\n1 east, counter-clockwise to 8 "
       "south-east; 0 where nothing drops. The DEM is not filled first.", (Output("fdir", "u8"),)),
    _f("flow_direction_dinf", "hydrology", (_dem(), CELL), 1,
       "D-infinity flow angle in radians, counter-clockwise from east, in [0, 2 pi).\n\n-1 where nothing "
       "descends; NaN at NaN cells. The DEM is not filled first."),
    _f("flow_accumulation_d8", "hydrology", (FDIR, CELL_UNUSED), GLOBAL,
       "Number of other cells draining through each cell, from D8 codes."),
    _f("twi_compute", "hydrology", (_dem(), CELL), GLOBAL,
       "Topographic wetness index ln(((accumulation + 1) * cell_size) / tan(slope)).\n\nAccumulation routed over the "
       "filled DEM, slope (at least 0.001 rad) of the DEM as given; NaN on the outer ring and next to NaN cells."),
    _f("hand_compute", "hydrology", (_dem(), CELL,
       Param("stream_threshold", "float", 1000.0, "accumulation (cells) at which a stream starts")), GLOBAL,
       "Height above the nearest drainage along the D8 path over the filled DEM, never below 0.\n\nNaN where the "
       "path ends before a stream."),
    _f("breach_fill", "hydrology", (_dem(), CELL), GLOBAL,
       "Depressions removed by cutting least-cost channels from every pit, then flooding what still does not drain."),
    _f("flow_accumulation_mfd_compute", "hydrology", (_dem(), CELL,
       Param("exponent", "float", 1.1, "flow-partition exponent")), GLOBAL,
       "Multiple-flow-direction accumulation: upstream cells (fractional, the cell itself excluded).\n\n" + _MFD_FILL),
    _f("stream_network_compute", "hydrology", (_dem(), CELL,
       Param("threshold", "float", 1000.0, "accumulation (cells) at which a stream starts")), GLOBAL,
       "Stream mask (uint8): 1 where the accumulation over the filled DEM is at least `threshold`, else 0.",
       (Output("streams", "u8"),)),
    _nd("ndvi_compute", "nir", "red", "NDVI, normalized difference vegetation index"),
    _nd("ndwi_compute", "green", "nir", "NDWI, normalized difference water index"),
    _f("savi_compute", "indices", (_band("nir"), _band("red"),
       Param("l_factor", "float", 0.5, "soil brightness correction")), 0,
       "SAVI: (l_factor + 1) * ((nir - red) / ((nir + red) + l_factor)).\n\nNaN where a band is NaN or the "
       "denominator's magnitude is below 1e-10; parameters are not validated."),
    _nd("normalized_diff", "a", "b", "Normalized difference of two bands"),
    _nd("mndwi_compute", "green", "swir", "MNDWI, modified normalized difference water index"),
    _nd("nbr_compute", "nir", "swir", "NBR, normalized burn ratio"),
    _f("evi_compute", "indices", (_band("nir"), _band("red"), _band("blue"),
       Param("g", "float", 2.5, "gain"), Param("c1", "float", 6.0, "red aerosol coefficient"),
       Param("c2", "float", 7.5, "blue aerosol coefficient"), Param("l", "float", 1.0, "canopy background")), 0,
       "EVI: ((nir - red) * g) / ((((c1 * red) + nir) - (blue * c2)) + l).\n\nNaN where a band is NaN or the "
       "denominator's magnitude is below 1e-10."),
    _f("bsi_compute", "indices", (_band("swir"), _band("nir"), _band("red"), _band("blue")), 0,
       "BSI, bare soil index: ((swir + red) - (nir + blue)) / ((swir + red) + (nir + blue)).\n\nNaN where a band is "
       "NaN or the denominator's magnitude is below 1e-10."),
    _nd("ndre_compute", "nir", "red_edge", "NDRE, normalized difference red edge"),
    _nd("gndvi_compute", "nir", "green", "GNDVI, green NDVI"),
    _nd("ngrdi_compute", "green", "red", "NGRDI, normalized green-red difference index"),
    _f("reci_compute", "indices", (_band("nir"), _band("red_edge")), 0,
       "RECI, red-edge chlorophyll index: nir / red_edge - 1.\n\nNaN where a band is NaN or |red_edge| is below 1e-10."),
    _nd("ndsi_compute", "green", "swir", "NDSI, normalized difference snow index"),
    _nd("ndbi_compute", "swir", "nir", "NDBI, normalized difference built-up index"),
    _nd("ndmi_compute", "nir", "swir", "NDMI, normalized difference moisture index"),
    _f("msavi_compute", "indices", (_band("nir"), _band("red")), 0,
       "MSAVI: (t - sqrt(t * t + (nir - red) * (-8))) * 0.5 with t = (nir + nir) + 1.\n\nNaN where a band is NaN or "
       "the root's argument is negative."),
    _f("evi2_compute", "indices", (_band("nir"), _band("red")), 0,
       "EVI2: ((nir - red) * 2.5) / (((red * 2.4) + nir) + 1).\n\nNaN where a band is NaN or the denominator's "
       "magnitude is below 1e-10."),
    _morph("morph_erode", "Grey-level erosion: minimum over the (2 radius + 1)^2 square", "radius",
           "NaN where the square leaves the grid or covers a missing cell."),
    _morph("morph_dilate", "Grey-level dilation: maximum over the (2 radius + 1)^2 square", "radius",
           "NaN where the square leaves the grid or covers a missing cell."),
    _morph("morph_opening", "Morphological opening: dilation of the erosion", "2 * radius",
           "NaN within 2 radius cells of the edge and near missing cells."),
    _morph("morph_closing", "Morphological closing: erosion of the dilation", "2 * radius",
           "NaN within 2 radius cells of the edge and near missing cells."),
    _morph("morph_gradient", "Morphological gradient: dilation minus erosion", "radius",
           "NaN where the square leaves the grid or covers a missing cell."),
    _morph("morph_top_hat", "White top-hat: the data minus its opening (bright features)", "2 * radius",
           "NaN within 2 radius cells of the edge and near missing cells."),
    _morph("morph_black_hat", "Black top-hat: the closing minus the data (dark features)", "2 * radius",
           "NaN within 2 radius cells of the edge and near missing cells."),
    _focal("focal_mean", "mean", running=True),
    _focal("focal_std", "population standard deviation", running=True),
    _focal("focal_range", "range (maximum minus minimum)"),
    _focal("focal_min", "minimum"),
    _focal("focal_max", "maximum"),
    _focal("focal_sum", "sum", running=True),
    _focal("focal_median", "median", " The median of an even count is the mean of the two middle values."),
    _f("solar_radiation_compute", "visibility", (_dem(), CELL,
       Param("latitude", "float", 45.0, "latitude in degrees, north positive"),
       Param("day", "int", 172, "day of the year, 1 to 365")), 1,
       "Clear-sky daily insolation (Wh/m^2) on each cell's slope and aspect.\n\nBeam, isotropic sky-diffuse and "
       "ground-reflected light, the sun followed every half hour; self-shading only. NaN on the border and next "
       "to missing cells; `day` outside 1-365 raises ValueError."),
    _f("surface_area_ratio_compute", "terrain", (_dem(), CELL), 1,
       "Surface area ratio (Jenness): true area of the 3 x 3 surface over its map area, 1 on a horizontal plane.\n\n"
       "NaN on the border and where a window cell is missing."),
    _f("valley_depth_compute", "hydrology", (_dem(), CELL_UNUSED), GLOBAL,
       "Valley depth: the rise of the flat priority flood of the inverted DEM.\n\nNaN at NaN cells; a DEM without "
       "a valid elevation raises ValueError."),
    _f("convergence_index_compute", "terrain", (_dem(), CELL_UNUSED,
       _radius(1, "window radius in cells (at least 1)")), "radius + 1",
       "Convergence index: how much the neighbours' aspects point at the centre, -100 (converging) to 100 "
       "(diverging).\n\nNaN at NaN centres and where no neighbour has an aspect. Radius 0 raises ValueError."),
    _f("landform_classification_compute", "terrain", (_dem(), CELL), GLOBAL,
       "Eleven landform classes (1 to 11) from fine and coarse TPI standardised grid-wide, and slope.\n\nNaN within "
       "10 cells of the edge and where an index or the slope is missing."),
    _f("wind_exposure_compute", "visibility", (_dem(), CELL, _DIRS,
       Param("max_distance", "int", 30, "number of unit steps along each line (at least 1)")), "max_distance",
       "Topex wind exposure: sum over the directions of the steepest angle in degrees.\n\nNegative where the "
       "ground falls away all round. " + _HORIZON.format(zero="max_distance 0")),
    _f("contour_lines_compute", "terrain", (_dem(), CELL_UNUSED,
       Param("interval", "float", 10.0, "contour interval (> 0)")), 1,
       "Contour raster: the lowest multiple of `interval` crossed towards the east (else the south) neighbour, "
       "drawn on the west / north cell of the pair.\n\nNaN elsewhere; interval <= 0 raises ValueError."),
    _f("cost_distance_compute", "hydrology", (Param("cost_surface", "raster",
       help="cost per unit of distance; negative and NaN cells are impassable"), CELL_UNUSED,
       Param("source_row", "int", 0, "row of the source cell"), Param("source_col", "int", 0, "column of the source cell")),
       GLOBAL, "Least accumulated cost from the source cell over the eight-neighbour grid.\n\nA step costs the mean "
       "of its two cells' costs times 1 or sqrt(2); NaN where nothing reaches."),
    _f("feature_preserving_smoothing_compute", "terrain", (_dem(), CELL,
       Param("iterations", "int", 3, "number of passes (at least 1)"),
       Param("threshold", "float", 15.0, "largest angle in degrees between normals that are averaged")),
       "3 * iterations",
       "Denoising that keeps breaks of slope.\n\nEach normal is averaged with those within 2 cells that differ "
       "from it by at most `threshold` degrees, then the elevation moves towards that plane. The one-cell frame is "
       "kept, NaN cells stay NaN; iterations 0 raises ValueError."),
    _f("gaussian_smoothing_compute", "terrain", (_dem(), CELL_UNUSED,
       Param("sigma", "float", 1.0, "standard deviation in cells; the kernel spans max(ceil(3 sigma), 1) cells")),
       "gauss_radius(sigma)",
       "Separable Gaussian blur, each cell's weights renormalised over the non-NaN cells on the grid.\n\nConstant "
       "ground stays constant; NaN cells stay NaN and do not spread; sigma <= 0 uses half the radius."),
    _f("log_transform_compute", "terrain", (DATA,), 0, "sign(x) * ln(1 + |x|), cell by cell; NaN stays NaN."),
    _f("accumulation_zones_compute", "terrain", (_dem(), CELL), 1,
       "Accumulation zones 1 to 4 from the signs of plan and profile curvature.\n\n1 concave both ways, 2 concave "
       "in plan only, 3 concave in profile only, 4 convex or straight both ways; NaN where either curvature is."),
    _f("viewshed_xdraw_compute", "visibility", _VIEW, GLOBAL,
       "Viewshed by the XDraw wavefront (uint8): 1 visible, 0 not.\n\nEvery cell in range is decided against a "
       "horizon interpolated from its neighbours toward the observer; a NaN cell is not visible. An observer off "
       "the grid or on a NaN cell raises ValueError.", (Output("visible", "u8"),)),
    _f("horizon_angle_map_compute", "visibility", (_dem(), CELL,
       Param("direction_degrees", "float", 0.0, "azimuth of the line, degrees clockwise from north"),
       Param("max_distance", "int", 100, "number of unit steps along the line (at least 1)")), "max_distance",
       "Horizon angle in radians (>= 0) toward one azimuth.\n\n0 where the line sees only lower ground. "
       + _HORIZON.format(zero="max_distance 0")),
    _f("watershed_compute", "hydrology", (FDIR, CELL_UNUSED,
       Param("pour_row", "int", 0, "row of the pour point; (0, 0) labels every outlet's basin"),
       Param("pour_col", "int", 0, "column of the pour point")), GLOBAL,
       "Watershed labels (float64) of the cells draining to the pour point, or of every outlet's basin.\n\n0 where "
       "nothing drains to a label."),
    _f("flow_accumulation_tfga_compute", "hydrology", (_dem(), CELL), GLOBAL,
       "Triangular-facet flow accumulation (fractional upstream cells).\n\n" + _MFD_FILL),
    _f("flow_accumulation_adaptive_mfd", "hydrology", (_dem(), CELL,
       Param("convergence", "float", 8.9, "exponent per unit of the steepest tan(beta), held to [0.5, 20]")),
       GLOBAL, "Adaptive multiple-flow-direction accumulation.\n\n" + _MFD_FILL),
    _f("priority_flood_flat_compute", "hydrology", (_dem(), CELL), GLOBAL,
       "Depressions flooded exactly flat to their spill level.\n\nThe outer ring and NaN cells are unchanged."),
    _f("strahler_order_compute", "hydrology", (FDIR, Param("stream_mask", "mask",
       help="uint8, non-zero on stream cells"), CELL_UNUSED), GLOBAL,
       "Strahler order of the stream cells; 0 off the streams."),
    _f("flow_path_length_compute", "hydrology", (FDIR, CELL_UNUSED), GLOBAL,
       "Length of each cell's D8 path to where it ends, in cell widths.\n\n+inf where the path runs into a cycle."),
    _f("kmeans_compute", "classification", (Param("data", "raster", help="one band, float64; non-finite cells stay NaN"),
       Param("k", "int", 5, "number of classes (at least 2)"),
       Param("max_iterations", "int", 100, "largest number of passes")), GLOBAL,
       "K-means classes 1 ... k of one band.\n\nSeeded at quantiles; ties go to the lower class. Fewer finite cells "
       "than classes or k below 2 raise ValueError."),
    _f("isodata_compute", "classification", (Param("data", "raster", help="one band, float64; non-finite cells stay NaN"),
       Param("initial_k", "int", 5, "starting number of clusters (at least 2)"),
       Param("max_iterations", "int", 50, "largest number of passes")), GLOBAL,
       "ISODATA classes of one band: k-means steps that drop, split and merge clusters.\n\nFewer finite cells than "
       "clusters or initial_k below 2 raise ValueError."),
    _f("idw_interpolation", "gridding", _INTERP + (Param("power", "float", 2.0, "distance exponent"),), GLOBAL,
       "Inverse-distance-weighted gridding of scattered points.\n\n" + _INTERP_DOC),
    _f("nearest_neighbor_interpolation", "gridding", _INTERP, GLOBAL,
       "Nearest-neighbour gridding of scattered points (the point listed first on ties).\n\n" + _INTERP_DOC),
    _f("natural_neighbor_interpolation", "gridding", _INTERP, GLOBAL,
       "Natural-neighbour (Sibson) gridding of scattered points; needs 3 points.\n\n" + _INTERP_DOC),
    _f("label_patches_compute", "landscape", (CLASSES, Param("connectivity8", "bool", True,
       "eight-connected patches (else four-connected)")), GLOBAL,
       "Connected one-class patches: tuple (labels, count).\n\nLabels 1 ... count in the row-major order of each "
       "patch's first cell, 0 at NaN cells; an empty array raises ValueError.",
       (Output("labels", "f64"), Output("count", "int"))),
    _f("shannon_diversity_compute", "landscape", (CLASSES, _radius(3, "window radius in cells (at least 1)")),
       "radius", "Shannon diversity -sum p ln p of the classes in the square window.\n\nNaN where the window holds "
       "no valid cell; radius 0 raises ValueError."),
    _f("simpson_diversity_compute", "landscape", (CLASSES, _radius(3, "window radius in cells (at least 1)")),
       "radius", "Simpson diversity 1 - sum p^2 of the classes in the square window.\n\nNaN where the window holds "
       "no valid cell; radius 0 raises ValueError."),
    _f("patch_density_compute", "landscape", (CLASSES, _radius(3, "window radius in cells (at least 1)")),
       "radius", "Number of four-connected one-class patches inside the square window over its valid cells.\n\n"
       "NaN where the window holds no valid cell; radius 0 raises ValueError."),
    _f("landscape_metrics_compute", "landscape", (CLASSES,), GLOBAL,
       "Landscape metrics: tuple (shdi, sidi, num_patches, num_classes, total_area_m2, total_cells).\n\n"
       "num_patches is always 0 (label_patches_compute counts them); a map without valid cells raises ValueError.",
       (Output("shdi", "float"), Output("sidi", "float"), Output("num_patches", "int"),
        Output("num_classes", "int"), Output("total_area_m2", "float"), Output("total_cells", "int"))),
    _f("sobel_edge_compute", "filters", (DATA,), 1,
       "Sobel gradient magnitude of the unscaled sums.\n\nA missing neighbour counts as 0; NaN on the one-cell "
       "border; grids smaller than 3 x 3 raise ValueError."),
    _f("laplacian_compute", "filters", (DATA,), 1,
       "Four-neighbour Laplacian (up + down + left + right - 4 centre).\n\nNaN on the border and next to a missing "
       "cell; grids smaller than 3 x 3 raise ValueError."),
    _f("haralick_glcm_compute", "filters", (DATA, _radius(3, "window radius in cells (at least 1)"),
       Param("distance", "int", 1, "pair distance in cells"),
       Param("texture", "str", "contrast", "the feature; an unknown name raises ValueError",
             ("contrast", "energy", "asm", "homogeneity", "idm", "correlation", "entropy", "dissimilarity"))),
       GLOBAL, "Haralick texture feature of the grey-level co-occurrence matrix of each window.\n\nValues are "
       "quantised to 32 levels over the grid's finite range (so cells depend on the whole grid); NaN where the "
       "window has no pair of finite cells."),
    _f("extract_at_points", "ml", (Param("rasters", "stack", help="list of 2-D float64 grids of one shape"),
       Param("points_col", "pixels", help="float64 array of column coordinates"),
       Param("points_row", "pixels", help="float64 array of row coordinates")), GLOBAL,
       "Values of the rasters at points: an (n, len(rasters)) matrix.\n\nOnly points on the grid (cell floor(row), "
       "floor(col)) and finite in every raster are kept, in order."),
    _f("predict_raster", "ml", (Param("rasters", "stack", help="list of 2-D float64 grids of one shape"),
       Param("predict_fn", "callable", help="takes an (n, len(rasters)) float64 array, returns n values"),
       Param("batch_size", "int", 100000, "pixels per call of predict_fn")), GLOBAL,
       "A prediction function applied to the pixels finite in every raster, in batches; NaN elsewhere.\n\nAn "
       "exception from predict_fn propagates; the interpreter lock is held throughout."),
)

FUNCTIONS: dict[str, Function] = {f.name: f for f in FUNCTIONS_LIST}
LOCAL: tuple[str, ...] = tuple(f.name for f in FUNCTIONS_LIST if not f.is_global)
