"""Velmora: High-performance geospatial analysis from Python.

Generated from velmora_geo.functions by `python -m velmora_geo.stubs`; do not edit.
"""
from typing import Callable, Sequence

import numpy as np
from numpy.typing import ArrayLike, NDArray

_F64Grid = NDArray[np.float64]
_U8Grid = NDArray[np.uint8]
_F64Array = NDArray[np.float64]

__all__: list[str]

def slope(dem: _F64Grid, cell_size: float = 1.0, units: str = "degrees") -> _F64Grid:
    """Horn slope of a DEM in degrees (0 to 90) or percent.

    The one-cell border has no full 3 x 3 window and holds the marker, as do cells whose window has a NaN.
    The marker is NaN.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
        units: "percent" or "pct" for percent rise, any other string for degrees
    """

def aspect_degrees(dem: _F64Grid, cell_size: float = 1.0) -> _F64Grid:
    """Aspect: direction of steepest descent, degrees clockwise from north in [0, 360).

    -1 on the border, at missing windows and on flat ground. Does not depend on cell_size.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
    """

def hillshade_compute(dem: _F64Grid, cell_size: float = 1.0, azimuth: float = 315.0, altitude: float = 45.0) -> _F64Grid:
    """Relief shading 0..255 under one light.

    The slope facing the light is brightest (the default lights slopes facing north-west). 0 on the border
    and at missing windows.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
        azimuth: direction the light comes from, degrees clockwise from north
        altitude: height of the light above the horizon, degrees
    """

def multidirectional_hillshade(dem: _F64Grid, cell_size: float = 1.0) -> _F64Grid:
    """Relief shading 0..255 under six lights around the compass at altitude 45, weighted towards side light.

    0 on the border and at missing windows.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
    """

def curvature_compute(dem: _F64Grid, cell_size: float = 1.0, ctype: str = "general") -> _F64Grid:
    """Curvature of the quadratic fitted to the 3 x 3 window.

    The one-cell border has no full 3 x 3 window and holds the marker, as do cells whose window has a NaN.
    The marker is NaN.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
        ctype: "general", "profile", or "plan" / "tangential"; other names mean general
    """

def tpi_compute(dem: _F64Grid, cell_size: float = 1.0, radius: int = 3) -> _F64Grid:
    """Topographic position index: centre minus the mean of the square window.

    The centre is excluded and NaN neighbours skipped; NaN at NaN centres and on a frame `radius` cells wide
    (radius 0: all NaN).

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: accepted for uniformity; has no effect on the result
        radius: window radius in cells
    """

def tri_compute(dem: _F64Grid, cell_size: float = 1.0) -> _F64Grid:
    """Terrain ruggedness index: root mean square difference to the eight neighbours.

    NaN neighbours are skipped; NaN at NaN centres and on the one-cell border.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: accepted for uniformity; has no effect on the result
    """

def geomorphons_compute(dem: _F64Grid, cell_size: float = 1.0, flatness: float = 1.0, radius: int = 10) -> _U8Grid:
    """Geomorphon landform codes (uint8).

    From the steepest rise and drop seen along the eight compass directions within `radius` cells: 1 flat, 2
    peak, 3 ridge, 4 shoulder, 5 spur, 6 slope, 7 hollow, 8 footslope, 9 valley, 10 pit; 0 at NaN cells.
    Radius 0 raises ValueError.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
        flatness: angle in degrees below which a direction counts as level
        radius: search distance in cells along each of the eight directions (at least 1)
    """

def northness_compute(dem: _F64Grid, cell_size: float = 1.0) -> _F64Grid:
    """Northness: cosine of aspect (+1 facing north).

    NaN where aspect is -1 (border, missing windows, flat).

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
    """

def eastness_compute(dem: _F64Grid, cell_size: float = 1.0) -> _F64Grid:
    """Eastness: sine of aspect (+1 facing east).

    NaN where aspect is -1 (border, missing windows, flat).

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
    """

def dev_compute(dem: _F64Grid, cell_size: float = 1.0, radius: int = 10) -> _F64Grid:
    """Deviation from mean elevation: TPI over the standard deviation of the square window.

    0 where the window is constant; NaN at NaN centres, with fewer than two valid neighbours and on a frame
    `radius` wide.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: accepted for uniformity; has no effect on the result
        radius: window radius in cells
    """

def shape_index_compute(dem: _F64Grid, cell_size: float = 1.0) -> _F64Grid:
    """Shape index in [-1, 1] from the principal curvatures.

    NaN on planar cells. The one-cell border has no full 3 x 3 window and holds the marker, as do cells
    whose window has a NaN. The marker is NaN.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
    """

def curvedness_compute(dem: _F64Grid, cell_size: float = 1.0) -> _F64Grid:
    """Curvedness from the principal curvatures.

    The one-cell border has no full 3 x 3 window and holds the marker, as do cells whose window has a NaN.
    The marker is NaN.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
    """

def sky_view_factor_compute(dem: _F64Grid, cell_size: float = 1.0, directions: int = 16, radius: int = 10) -> _F64Grid:
    """Sky view factor: share of the sky left open, 1 - mean of sin^2 of the horizon angle.

    1 on flat ground. Step k of a line visits the cell nearest to k unit steps along it (halves away from
    zero); a line stops at the grid's edge or at its first NaN cell. NaN cells are NaN. Radius 0 raises
    ValueError, and so do `directions` 0 and more than 65 536 directions.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
        directions: number of equally spaced lines (1 to 65 536)
        radius: number of unit steps along each line (at least 1)
    """

def uncertainty_slope(dem: _F64Grid, cell_size: float = 1.0, dem_rmse: float = 1.0) -> _F64Grid:
    """Standard deviation of the Evans-Young slope (radians) from independent elevation errors of `dem_rmse`.

    The one-cell border has no full 3 x 3 window and holds the marker, as do cells whose window has a NaN.
    The marker is NaN. dem_rmse <= 0 raises ValueError.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
        dem_rmse: standard deviation of the elevation errors (> 0)
    """

def viewshed_compute(dem: _F64Grid, cell_size: float = 1.0, observer_row: int = 0, observer_col: int = 0, observer_height: float = 1.8, target_height: float = 0.0, max_radius: int = 0) -> _U8Grid:
    """Viewshed by rays (uint8): 1 where a cell is visible from the observer, else 0.

    Rays run to every cell of the square of half-side `max_radius`, stopping at the edge or at a NaN cell.
    An observer off the grid or on a NaN cell raises ValueError; a ray range above 2 097 152 cells raises
    ValueError.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
        observer_row: row of the observer cell (must lie on the grid and hold a value)
        observer_col: column of the observer cell
        observer_height: eye height above the ground, in elevation units
        target_height: height above the ground of the cells looked at
        max_radius: range in cells; 0 covers the whole grid
    """

def openness_positive(dem: _F64Grid, cell_size: float = 1.0, directions: int = 8, radius: int = 10) -> _F64Grid:
    """Positive openness: mean of 90 degrees minus the steepest rise over the lines, in [0, 90].

    Step k of a line visits the cell nearest to k unit steps along it (halves away from zero); a line stops
    at the grid's edge or at its first NaN cell. NaN cells are NaN. Radius 0 raises ValueError, and so do
    `directions` 0 and more than 65 536 directions.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
        directions: number of equally spaced compass directions (1 to 65 536)
        radius: number of unit steps along each line (at least 1)
    """

def openness_negative(dem: _F64Grid, cell_size: float = 1.0, directions: int = 8, radius: int = 10) -> _F64Grid:
    """Negative openness: mean of 90 degrees minus the steepest drop over the lines, in [0, 90].

    Step k of a line visits the cell nearest to k unit steps along it (halves away from zero); a line stops
    at the grid's edge or at its first NaN cell. NaN cells are NaN. Radius 0 raises ValueError, and so do
    `directions` 0 and more than 65 536 directions.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
        directions: number of equally spaced compass directions (1 to 65 536)
        radius: number of unit steps along each line (at least 1)
    """

def mrvbf_compute(dem: _F64Grid, cell_size: float = 1.0) -> tuple[_F64Grid, _F64Grid]:
    """Multi-resolution valley bottom and ridge top flatness: tuple (mrvbf, mrrtf).

    Three steps of smoothing with windows tied to the grid's size; a cell flat and low (high) at step P
    scores in (P + 1, P + 1.5]; 0 on the border, at missing cells and where nothing scores.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
    Returns:
        (mrvbf, mrrtf)
    """

def vrm_compute(dem: _F64Grid, cell_size: float = 1.0, radius: int = 1) -> _F64Grid:
    """Vector ruggedness measure: 1 - length of the mean unit normal over the window.

    0 smooth, towards 1 rough; NaN on a frame `radius + 1` wide and where no normal counts. Grids smaller
    than 3 x 3 raise ValueError.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: accepted for uniformity; has no effect on the result
        radius: window radius in cells
    """

def advanced_curvature(dem: _F64Grid, cell_size: float = 1.0, ctype: str = "mean_h") -> _F64Grid:
    """One curvature of the complete local system (Florinsky) from the 3 x 3 quadratic fit.

    The one-cell border has no full 3 x 3 window and holds the marker, as do cells whose window has a NaN.
    The marker is NaN.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
        ctype: one of the fourteen curvatures (short forms accepted); an unknown name raises ValueError
    """

def fill_depressions(dem: _F64Grid, cell_size: float = 1.0) -> _F64Grid:
    """Depressions filled so that every cell drains to an outlet, rising by 0.01 per unit of distance.

    The outer ring and NaN cells are unchanged; every valid cell comes back at or above its value; cells
    next to NaN act as outlets.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
    """

def priority_flood_fill(dem: _F64Grid, cell_size: float = 1.0) -> _F64Grid:
    """Depressions flooded to their spill level, rising by 1e-5 per cell from the outlet.

    The outer ring and NaN cells are unchanged.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
    """

def flow_direction_d8(dem: _F64Grid, cell_size: float = 1.0) -> _U8Grid:
    """D8 flow direction codes (uint8) of the steepest strictly positive drop.

    1 east, counter-clockwise to 8 south-east; 0 where nothing drops. The DEM is not filled first.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
    """

def flow_direction_dinf(dem: _F64Grid, cell_size: float = 1.0) -> _F64Grid:
    """D-infinity flow angle in radians, counter-clockwise from east, in [0, 2 pi).

    -1 where nothing descends; NaN at NaN cells. The DEM is not filled first.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
    """

def flow_accumulation_d8(fdir: _U8Grid, cell_size: float = 1.0) -> _F64Grid:
    """Number of other cells draining through each cell, from D8 codes.

    Args:
        fdir: D8 codes, uint8: 1 east, counter-clockwise to 8 south-east; 0 and codes above 8 mean no
            outflow
        cell_size: accepted for uniformity; has no effect on the result
    """

def twi_compute(dem: _F64Grid, cell_size: float = 1.0) -> _F64Grid:
    """Topographic wetness index ln(((accumulation + 1) * cell_size) / tan(slope)).

    Accumulation routed over the filled DEM, slope (at least 0.001 rad) of the DEM as given; NaN on the
    outer ring and next to NaN cells.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
    """

def hand_compute(dem: _F64Grid, cell_size: float = 1.0, stream_threshold: float = 1000.0) -> _F64Grid:
    """Height above the nearest drainage along the D8 path over the filled DEM, never below 0.

    NaN where the path ends before a stream.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
        stream_threshold: accumulation (cells) at which a stream starts
    """

def breach_fill(dem: _F64Grid, cell_size: float = 1.0) -> _F64Grid:
    """Depressions removed by cutting least-cost channels from every pit, then flooding what still does not
    drain.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
    """

def flow_accumulation_mfd_compute(dem: _F64Grid, cell_size: float = 1.0, exponent: float = 1.1) -> _F64Grid:
    """Multiple-flow-direction accumulation: upstream cells (fractional, the cell itself excluded).

    The DEM is filled first (as fill_depressions does) and its valid cells swept from the highest to the
    lowest; finite terrain never gives a NaN or infinite accumulation. 0 at NaN cells.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
        exponent: flow-partition exponent
    """

def stream_network_compute(dem: _F64Grid, cell_size: float = 1.0, threshold: float = 1000.0) -> _U8Grid:
    """Stream mask (uint8): 1 where the accumulation over the filled DEM is at least `threshold`, else 0.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
        threshold: accumulation (cells) at which a stream starts
    """

def ndvi_compute(nir: _F64Grid, red: _F64Grid) -> _F64Grid:
    """NDVI, normalized difference vegetation index.

    Normalized difference (nir - red) / (nir + red) of two co-registered bands of one shape; NaN where a
    band is NaN or the denominator's magnitude is below 1e-10. Values are not clamped. Bands of different
    shapes raise ValueError('Raster size mismatch: ...').

    Args:
        nir: nir band, float64
        red: red band, float64
    """

def ndwi_compute(green: _F64Grid, nir: _F64Grid) -> _F64Grid:
    """NDWI, normalized difference water index.

    Normalized difference (green - nir) / (green + nir) of two co-registered bands of one shape; NaN where a
    band is NaN or the denominator's magnitude is below 1e-10. Values are not clamped. Bands of different
    shapes raise ValueError('Raster size mismatch: ...').

    Args:
        green: green band, float64
        nir: nir band, float64
    """

def savi_compute(nir: _F64Grid, red: _F64Grid, l_factor: float = 0.5) -> _F64Grid:
    """SAVI: (l_factor + 1) * ((nir - red) / ((nir + red) + l_factor)).

    NaN where a band is NaN or the denominator's magnitude is below 1e-10; parameters are not validated.

    Args:
        nir: nir band, float64
        red: red band, float64
        l_factor: soil brightness correction
    """

def normalized_diff(a: _F64Grid, b: _F64Grid) -> _F64Grid:
    """Normalized difference of two bands.

    Normalized difference (a - b) / (a + b) of two co-registered bands of one shape; NaN where a band is NaN
    or the denominator's magnitude is below 1e-10. Values are not clamped. Bands of different shapes raise
    ValueError('Raster size mismatch: ...').

    Args:
        a: a band, float64
        b: b band, float64
    """

def mndwi_compute(green: _F64Grid, swir: _F64Grid) -> _F64Grid:
    """MNDWI, modified normalized difference water index.

    Normalized difference (green - swir) / (green + swir) of two co-registered bands of one shape; NaN where
    a band is NaN or the denominator's magnitude is below 1e-10. Values are not clamped. Bands of different
    shapes raise ValueError('Raster size mismatch: ...').

    Args:
        green: green band, float64
        swir: swir band, float64
    """

def nbr_compute(nir: _F64Grid, swir: _F64Grid) -> _F64Grid:
    """NBR, normalized burn ratio.

    Normalized difference (nir - swir) / (nir + swir) of two co-registered bands of one shape; NaN where a
    band is NaN or the denominator's magnitude is below 1e-10. Values are not clamped. Bands of different
    shapes raise ValueError('Raster size mismatch: ...').

    Args:
        nir: nir band, float64
        swir: swir band, float64
    """

def evi_compute(nir: _F64Grid, red: _F64Grid, blue: _F64Grid, g: float = 2.5, c1: float = 6.0, c2: float = 7.5, l: float = 1.0) -> _F64Grid:
    """EVI: ((nir - red) * g) / ((((c1 * red) + nir) - (blue * c2)) + l).

    NaN where a band is NaN or the denominator's magnitude is below 1e-10.

    Args:
        nir: nir band, float64
        red: red band, float64
        blue: blue band, float64
        g: gain
        c1: red aerosol coefficient
        c2: blue aerosol coefficient
        l: canopy background
    """

def bsi_compute(swir: _F64Grid, nir: _F64Grid, red: _F64Grid, blue: _F64Grid) -> _F64Grid:
    """BSI, bare soil index: ((swir + red) - (nir + blue)) / ((swir + red) + (nir + blue)).

    NaN where a band is NaN or the denominator's magnitude is below 1e-10.

    Args:
        swir: swir band, float64
        nir: nir band, float64
        red: red band, float64
        blue: blue band, float64
    """

def ndre_compute(nir: _F64Grid, red_edge: _F64Grid) -> _F64Grid:
    """NDRE, normalized difference red edge.

    Normalized difference (nir - red_edge) / (nir + red_edge) of two co-registered bands of one shape; NaN
    where a band is NaN or the denominator's magnitude is below 1e-10. Values are not clamped. Bands of
    different shapes raise ValueError('Raster size mismatch: ...').

    Args:
        nir: nir band, float64
        red_edge: red edge band, float64
    """

def gndvi_compute(nir: _F64Grid, green: _F64Grid) -> _F64Grid:
    """GNDVI, green NDVI.

    Normalized difference (nir - green) / (nir + green) of two co-registered bands of one shape; NaN where a
    band is NaN or the denominator's magnitude is below 1e-10. Values are not clamped. Bands of different
    shapes raise ValueError('Raster size mismatch: ...').

    Args:
        nir: nir band, float64
        green: green band, float64
    """

def ngrdi_compute(green: _F64Grid, red: _F64Grid) -> _F64Grid:
    """NGRDI, normalized green-red difference index.

    Normalized difference (green - red) / (green + red) of two co-registered bands of one shape; NaN where a
    band is NaN or the denominator's magnitude is below 1e-10. Values are not clamped. Bands of different
    shapes raise ValueError('Raster size mismatch: ...').

    Args:
        green: green band, float64
        red: red band, float64
    """

def reci_compute(nir: _F64Grid, red_edge: _F64Grid) -> _F64Grid:
    """RECI, red-edge chlorophyll index: nir / red_edge - 1.

    NaN where a band is NaN or |red_edge| is below 1e-10.

    Args:
        nir: nir band, float64
        red_edge: red edge band, float64
    """

def ndsi_compute(green: _F64Grid, swir: _F64Grid) -> _F64Grid:
    """NDSI, normalized difference snow index.

    Normalized difference (green - swir) / (green + swir) of two co-registered bands of one shape; NaN where
    a band is NaN or the denominator's magnitude is below 1e-10. Values are not clamped. Bands of different
    shapes raise ValueError('Raster size mismatch: ...').

    Args:
        green: green band, float64
        swir: swir band, float64
    """

def ndbi_compute(swir: _F64Grid, nir: _F64Grid) -> _F64Grid:
    """NDBI, normalized difference built-up index.

    Normalized difference (swir - nir) / (swir + nir) of two co-registered bands of one shape; NaN where a
    band is NaN or the denominator's magnitude is below 1e-10. Values are not clamped. Bands of different
    shapes raise ValueError('Raster size mismatch: ...').

    Args:
        swir: swir band, float64
        nir: nir band, float64
    """

def ndmi_compute(nir: _F64Grid, swir: _F64Grid) -> _F64Grid:
    """NDMI, normalized difference moisture index.

    Normalized difference (nir - swir) / (nir + swir) of two co-registered bands of one shape; NaN where a
    band is NaN or the denominator's magnitude is below 1e-10. Values are not clamped. Bands of different
    shapes raise ValueError('Raster size mismatch: ...').

    Args:
        nir: nir band, float64
        swir: swir band, float64
    """

def msavi_compute(nir: _F64Grid, red: _F64Grid) -> _F64Grid:
    """MSAVI: (t - sqrt(t * t + (nir - red) * (-8))) * 0.5 with t = (nir + nir) + 1.

    NaN where a band is NaN or the root's argument is negative.

    Args:
        nir: nir band, float64
        red: red band, float64
    """

def evi2_compute(nir: _F64Grid, red: _F64Grid) -> _F64Grid:
    """EVI2: ((nir - red) * 2.5) / (((red * 2.4) + nir) + 1).

    NaN where a band is NaN or the denominator's magnitude is below 1e-10.

    Args:
        nir: nir band, float64
        red: red band, float64
    """

def morph_erode(data: _F64Grid, radius: int = 1) -> _F64Grid:
    """Grey-level erosion: minimum over the (2 radius + 1)^2 square.

    NaN where the square leaves the grid or covers a missing cell. Radius 0 raises ValueError; a square
    wider or taller than the grid gives all NaN.

    Args:
        data: values, float64; NaN marks missing cells
        radius: half-side of the square structuring element in cells (at least 1)
    """

def morph_dilate(data: _F64Grid, radius: int = 1) -> _F64Grid:
    """Grey-level dilation: maximum over the (2 radius + 1)^2 square.

    NaN where the square leaves the grid or covers a missing cell. Radius 0 raises ValueError; a square
    wider or taller than the grid gives all NaN.

    Args:
        data: values, float64; NaN marks missing cells
        radius: half-side of the square structuring element in cells (at least 1)
    """

def morph_opening(data: _F64Grid, radius: int = 1) -> _F64Grid:
    """Morphological opening: dilation of the erosion.

    NaN within 2 radius cells of the edge and near missing cells. Radius 0 raises ValueError; a square wider
    or taller than the grid gives all NaN.

    Args:
        data: values, float64; NaN marks missing cells
        radius: half-side of the square structuring element in cells (at least 1)
    """

def morph_closing(data: _F64Grid, radius: int = 1) -> _F64Grid:
    """Morphological closing: erosion of the dilation.

    NaN within 2 radius cells of the edge and near missing cells. Radius 0 raises ValueError; a square wider
    or taller than the grid gives all NaN.

    Args:
        data: values, float64; NaN marks missing cells
        radius: half-side of the square structuring element in cells (at least 1)
    """

def morph_gradient(data: _F64Grid, radius: int = 1) -> _F64Grid:
    """Morphological gradient: dilation minus erosion.

    NaN where the square leaves the grid or covers a missing cell. Radius 0 raises ValueError; a square
    wider or taller than the grid gives all NaN.

    Args:
        data: values, float64; NaN marks missing cells
        radius: half-side of the square structuring element in cells (at least 1)
    """

def morph_top_hat(data: _F64Grid, radius: int = 1) -> _F64Grid:
    """White top-hat: the data minus its opening (bright features).

    NaN within 2 radius cells of the edge and near missing cells. Radius 0 raises ValueError; a square wider
    or taller than the grid gives all NaN.

    Args:
        data: values, float64; NaN marks missing cells
        radius: half-side of the square structuring element in cells (at least 1)
    """

def morph_black_hat(data: _F64Grid, radius: int = 1) -> _F64Grid:
    """Black top-hat: the closing minus the data (dark features).

    NaN within 2 radius cells of the edge and near missing cells. Radius 0 raises ValueError; a square wider
    or taller than the grid gives all NaN.

    Args:
        data: values, float64; NaN marks missing cells
        radius: half-side of the square structuring element in cells (at least 1)
    """

def focal_mean(data: _F64Grid, radius: int = 1, circular: bool = False) -> _F64Grid:
    """Focal mean of a moving window.

    The mean of the non-NaN cells of the square window of `radius` cells around each cell (with `circular`,
    the disc dr^2 + dc^2 <= radius^2), clipped at the grid's edges; NaN where the window holds no value.
    Radius 0 raises ValueError; a radius larger than the grid reaches only what the grid holds.

    Args:
        data: values, float64; NaN marks missing cells
        radius: window radius in cells
        circular: disc instead of square window
    """

def focal_std(data: _F64Grid, radius: int = 1, circular: bool = False) -> _F64Grid:
    """Focal population standard deviation of a moving window.

    The population standard deviation of the non-NaN cells of the square window of `radius` cells around
    each cell (with `circular`, the disc dr^2 + dc^2 <= radius^2), clipped at the grid's edges; NaN where
    the window holds no value. Radius 0 raises ValueError; a radius larger than the grid reaches only what
    the grid holds.

    Args:
        data: values, float64; NaN marks missing cells
        radius: window radius in cells
        circular: disc instead of square window
    """

def focal_range(data: _F64Grid, radius: int = 1, circular: bool = False) -> _F64Grid:
    """Focal range (maximum minus minimum) of a moving window.

    The range (maximum minus minimum) of the non-NaN cells of the square window of `radius` cells around
    each cell (with `circular`, the disc dr^2 + dc^2 <= radius^2), clipped at the grid's edges; NaN where
    the window holds no value. Radius 0 raises ValueError; a radius larger than the grid reaches only what
    the grid holds.

    Args:
        data: values, float64; NaN marks missing cells
        radius: window radius in cells
        circular: disc instead of square window
    """

def focal_min(data: _F64Grid, radius: int = 1, circular: bool = False) -> _F64Grid:
    """Focal minimum of a moving window.

    The minimum of the non-NaN cells of the square window of `radius` cells around each cell (with
    `circular`, the disc dr^2 + dc^2 <= radius^2), clipped at the grid's edges; NaN where the window holds
    no value. Radius 0 raises ValueError; a radius larger than the grid reaches only what the grid holds.

    Args:
        data: values, float64; NaN marks missing cells
        radius: window radius in cells
        circular: disc instead of square window
    """

def focal_max(data: _F64Grid, radius: int = 1, circular: bool = False) -> _F64Grid:
    """Focal maximum of a moving window.

    The maximum of the non-NaN cells of the square window of `radius` cells around each cell (with
    `circular`, the disc dr^2 + dc^2 <= radius^2), clipped at the grid's edges; NaN where the window holds
    no value. Radius 0 raises ValueError; a radius larger than the grid reaches only what the grid holds.

    Args:
        data: values, float64; NaN marks missing cells
        radius: window radius in cells
        circular: disc instead of square window
    """

def focal_sum(data: _F64Grid, radius: int = 1, circular: bool = False) -> _F64Grid:
    """Focal sum of a moving window.

    The sum of the non-NaN cells of the square window of `radius` cells around each cell (with `circular`,
    the disc dr^2 + dc^2 <= radius^2), clipped at the grid's edges; NaN where the window holds no value.
    Radius 0 raises ValueError; a radius larger than the grid reaches only what the grid holds.

    Args:
        data: values, float64; NaN marks missing cells
        radius: window radius in cells
        circular: disc instead of square window
    """

def focal_median(data: _F64Grid, radius: int = 1, circular: bool = False) -> _F64Grid:
    """Focal median of a moving window.

    The median of the non-NaN cells of the square window of `radius` cells around each cell (with
    `circular`, the disc dr^2 + dc^2 <= radius^2), clipped at the grid's edges; NaN where the window holds
    no value. The median of an even count is the mean of the two middle values. Radius 0 raises ValueError;
    a radius larger than the grid reaches only what the grid holds.

    Args:
        data: values, float64; NaN marks missing cells
        radius: window radius in cells
        circular: disc instead of square window
    """

def solar_radiation_compute(dem: _F64Grid, cell_size: float = 1.0, latitude: float = 45.0, day: int = 172) -> _F64Grid:
    """Clear-sky daily insolation (Wh/m^2) on each cell's slope and aspect.

    Beam, isotropic sky-diffuse and ground-reflected light, the sun followed every half hour; self-shading
    only. NaN on the border and next to missing cells; `day` outside 1-365 raises ValueError.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
        latitude: latitude in degrees, north positive
        day: day of the year, 1 to 365
    """

def surface_area_ratio_compute(dem: _F64Grid, cell_size: float = 1.0) -> _F64Grid:
    """Surface area ratio (Jenness): true area of the 3 x 3 surface over its map area, 1 on a horizontal plane.

    NaN on the border and where a window cell is missing.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
    """

def valley_depth_compute(dem: _F64Grid, cell_size: float = 1.0) -> _F64Grid:
    """Valley depth: the rise of the flat priority flood of the inverted DEM.

    NaN at NaN cells; a DEM without a valid elevation raises ValueError.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: accepted for uniformity; has no effect on the result
    """

def convergence_index_compute(dem: _F64Grid, cell_size: float = 1.0, radius: int = 1) -> _F64Grid:
    """Convergence index: how much the neighbours' aspects point at the centre, -100 (converging) to 100
    (diverging).

    NaN at NaN centres and where no neighbour has an aspect. Radius 0 raises ValueError.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: accepted for uniformity; has no effect on the result
        radius: window radius in cells (at least 1)
    """

def landform_classification_compute(dem: _F64Grid, cell_size: float = 1.0) -> _F64Grid:
    """Eleven landform classes (1 to 11) from fine and coarse TPI standardised grid-wide, and slope.

    NaN within 10 cells of the edge and where an index or the slope is missing.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
    """

def wind_exposure_compute(dem: _F64Grid, cell_size: float = 1.0, directions: int = 8, max_distance: int = 30) -> _F64Grid:
    """Topex wind exposure: sum over the directions of the steepest angle in degrees.

    Negative where the ground falls away all round. Step k of a line visits the cell nearest to k unit steps
    along it (halves away from zero); a line stops at the grid's edge or at its first NaN cell. NaN cells
    are NaN. max_distance 0 raises ValueError, and so do `directions` 0 and more than 65 536 directions.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
        directions: number of equally spaced compass directions (1 to 65 536)
        max_distance: number of unit steps along each line (at least 1)
    """

def contour_lines_compute(dem: _F64Grid, cell_size: float = 1.0, interval: float = 10.0) -> _F64Grid:
    """Contour raster: the lowest multiple of `interval` crossed towards the east (else the south) neighbour,
    drawn on the west / north cell of the pair.

    NaN elsewhere; interval <= 0 raises ValueError.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: accepted for uniformity; has no effect on the result
        interval: contour interval (> 0)
    """

def cost_distance_compute(cost_surface: _F64Grid, cell_size: float = 1.0, source_row: int = 0, source_col: int = 0) -> _F64Grid:
    """Least accumulated cost from the source cell over the eight-neighbour grid.

    A step costs the mean of its two cells' costs times 1 or sqrt(2); NaN where nothing reaches.

    Args:
        cost_surface: cost per unit of distance; negative and NaN cells are impassable
        cell_size: accepted for uniformity; has no effect on the result
        source_row: row of the source cell
        source_col: column of the source cell
    """

def feature_preserving_smoothing_compute(dem: _F64Grid, cell_size: float = 1.0, iterations: int = 3, threshold: float = 15.0) -> _F64Grid:
    """Denoising that keeps breaks of slope.

    Each normal is averaged with those within 2 cells that differ from it by at most `threshold` degrees,
    then the elevation moves towards that plane. The one-cell frame is kept, NaN cells stay NaN; iterations
    0 raises ValueError.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
        iterations: number of passes (at least 1)
        threshold: largest angle in degrees between normals that are averaged
    """

def gaussian_smoothing_compute(dem: _F64Grid, cell_size: float = 1.0, sigma: float = 1.0) -> _F64Grid:
    """Separable Gaussian blur, each cell's weights renormalised over the non-NaN cells on the grid.

    Constant ground stays constant; NaN cells stay NaN and do not spread; sigma <= 0 uses half the radius.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: accepted for uniformity; has no effect on the result
        sigma: standard deviation in cells; the kernel spans max(ceil(3 sigma), 1) cells
    """

def log_transform_compute(data: _F64Grid) -> _F64Grid:
    """sign(x) * ln(1 + |x|), cell by cell; NaN stays NaN.

    Args:
        data: values, float64; NaN marks missing cells
    """

def accumulation_zones_compute(dem: _F64Grid, cell_size: float = 1.0) -> _F64Grid:
    """Accumulation zones 1 to 4 from the signs of plan and profile curvature.

    1 concave both ways, 2 concave in plan only, 3 concave in profile only, 4 convex or straight both ways;
    NaN where either curvature is.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
    """

def viewshed_xdraw_compute(dem: _F64Grid, cell_size: float = 1.0, observer_row: int = 0, observer_col: int = 0, observer_height: float = 1.8, target_height: float = 0.0, max_radius: int = 0) -> _U8Grid:
    """Viewshed by the XDraw wavefront (uint8): 1 visible, 0 not.

    Every cell in range is decided against a horizon interpolated from its neighbours toward the observer; a
    NaN cell is not visible. An observer off the grid or on a NaN cell raises ValueError.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
        observer_row: row of the observer cell (must lie on the grid and hold a value)
        observer_col: column of the observer cell
        observer_height: eye height above the ground, in elevation units
        target_height: height above the ground of the cells looked at
        max_radius: range in cells; 0 covers the whole grid
    """

def horizon_angle_map_compute(dem: _F64Grid, cell_size: float = 1.0, direction_degrees: float = 0.0, max_distance: int = 100) -> _F64Grid:
    """Horizon angle in radians (>= 0) toward one azimuth.

    0 where the line sees only lower ground. Step k of a line visits the cell nearest to k unit steps along
    it (halves away from zero); a line stops at the grid's edge or at its first NaN cell. NaN cells are NaN.
    max_distance 0 raises ValueError, and so do `directions` 0 and more than 65 536 directions.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
        direction_degrees: azimuth of the line, degrees clockwise from north
        max_distance: number of unit steps along the line (at least 1)
    """

def watershed_compute(fdir: _U8Grid, cell_size: float = 1.0, pour_row: int = 0, pour_col: int = 0) -> _F64Grid:
    """Watershed labels (float64) of the cells draining to the pour point, or of every outlet's basin.

    0 where nothing drains to a label.

    Args:
        fdir: D8 codes, uint8: 1 east, counter-clockwise to 8 south-east; 0 and codes above 8 mean no
            outflow
        cell_size: accepted for uniformity; has no effect on the result
        pour_row: row of the pour point; (0, 0) labels every outlet's basin
        pour_col: column of the pour point
    """

def flow_accumulation_tfga_compute(dem: _F64Grid, cell_size: float = 1.0) -> _F64Grid:
    """Triangular-facet flow accumulation (fractional upstream cells).

    The DEM is filled first (as fill_depressions does) and its valid cells swept from the highest to the
    lowest; finite terrain never gives a NaN or infinite accumulation. 0 at NaN cells.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
    """

def flow_accumulation_adaptive_mfd(dem: _F64Grid, cell_size: float = 1.0, convergence: float = 8.9) -> _F64Grid:
    """Adaptive multiple-flow-direction accumulation.

    The DEM is filled first (as fill_depressions does) and its valid cells swept from the highest to the
    lowest; finite terrain never gives a NaN or infinite accumulation. 0 at NaN cells.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
        convergence: exponent per unit of the steepest tan(beta), held to [0.5, 20]
    """

def priority_flood_flat_compute(dem: _F64Grid, cell_size: float = 1.0) -> _F64Grid:
    """Depressions flooded exactly flat to their spill level.

    The outer ring and NaN cells are unchanged.

    Args:
        dem: elevations, float64; NaN marks missing cells
        cell_size: width of a cell in the units of the elevations (sign ignored)
    """

def strahler_order_compute(fdir: _U8Grid, stream_mask: _U8Grid, cell_size: float = 1.0) -> _F64Grid:
    """Strahler order of the stream cells; 0 off the streams.

    Args:
        fdir: D8 codes, uint8: 1 east, counter-clockwise to 8 south-east; 0 and codes above 8 mean no
            outflow
        stream_mask: uint8, non-zero on stream cells
        cell_size: accepted for uniformity; has no effect on the result
    """

def flow_path_length_compute(fdir: _U8Grid, cell_size: float = 1.0) -> _F64Grid:
    """Length of each cell's D8 path to where it ends, in cell widths.

    +inf where the path runs into a cycle.

    Args:
        fdir: D8 codes, uint8: 1 east, counter-clockwise to 8 south-east; 0 and codes above 8 mean no
            outflow
        cell_size: accepted for uniformity; has no effect on the result
    """

def kmeans_compute(data: _F64Grid, k: int = 5, max_iterations: int = 100) -> _F64Grid:
    """K-means classes 1 ... k of one band.

    Seeded at quantiles; ties go to the lower class. Fewer finite cells than classes or k below 2 raise
    ValueError.

    Args:
        data: one band, float64; non-finite cells stay NaN
        k: number of classes (at least 2)
        max_iterations: largest number of passes
    """

def isodata_compute(data: _F64Grid, initial_k: int = 5, max_iterations: int = 50) -> _F64Grid:
    """ISODATA classes of one band: k-means steps that drop, split and merge clusters.

    Fewer finite cells than clusters or initial_k below 2 raise ValueError.

    Args:
        data: one band, float64; non-finite cells stay NaN
        initial_k: starting number of clusters (at least 2)
        max_iterations: largest number of passes
    """

def idw_interpolation(points_xy: _F64Array, values: _F64Array, grid_rows: int = 100, grid_cols: int = 100, cellsize: float = 1.0, power: float = 2.0) -> _F64Grid:
    """Inverse-distance-weighted gridding of scattered points.

    Row 0 is at the top. `points_xy` must have two columns and `values` one per point (ValueError
    otherwise); no points raise ValueError. A grid of no cells gives an empty array; one too large to
    address raises ValueError.

    Args:
        points_xy: (N, 2) float64 array of x, y map coordinates
        values: (N, 1) float64 array, one value per point
        grid_rows: rows of the output grid
        grid_cols: columns of the output grid
        cellsize: cell width; the grid's top-left corner is at (0, grid_rows * cellsize)
        power: distance exponent
    """

def nearest_neighbor_interpolation(points_xy: _F64Array, values: _F64Array, grid_rows: int = 100, grid_cols: int = 100, cellsize: float = 1.0) -> _F64Grid:
    """Nearest-neighbour gridding of scattered points (the point listed first on ties).

    Row 0 is at the top. `points_xy` must have two columns and `values` one per point (ValueError
    otherwise); no points raise ValueError. A grid of no cells gives an empty array; one too large to
    address raises ValueError.

    Args:
        points_xy: (N, 2) float64 array of x, y map coordinates
        values: (N, 1) float64 array, one value per point
        grid_rows: rows of the output grid
        grid_cols: columns of the output grid
        cellsize: cell width; the grid's top-left corner is at (0, grid_rows * cellsize)
    """

def natural_neighbor_interpolation(points_xy: _F64Array, values: _F64Array, grid_rows: int = 100, grid_cols: int = 100, cellsize: float = 1.0) -> _F64Grid:
    """Natural-neighbour (Sibson) gridding of scattered points; needs 3 points.

    Row 0 is at the top. `points_xy` must have two columns and `values` one per point (ValueError
    otherwise); no points raise ValueError. A grid of no cells gives an empty array; one too large to
    address raises ValueError.

    Args:
        points_xy: (N, 2) float64 array of x, y map coordinates
        values: (N, 1) float64 array, one value per point
        grid_rows: rows of the output grid
        grid_cols: columns of the output grid
        cellsize: cell width; the grid's top-left corner is at (0, grid_rows * cellsize)
    """

def label_patches_compute(classification: _F64Grid, connectivity8: bool = True) -> tuple[_F64Grid, int]:
    """Connected one-class patches: tuple (labels, count).

    Labels 1 ... count in the row-major order of each patch's first cell, 0 at NaN cells; an empty array
    raises ValueError.

    Args:
        classification: class map, float64; a cell's class is its value rounded half away from zero; NaN
            cells are left out
        connectivity8: eight-connected patches (else four-connected)
    Returns:
        (labels, count)
    """

def shannon_diversity_compute(classification: _F64Grid, radius: int = 3) -> _F64Grid:
    """Shannon diversity -sum p ln p of the classes in the square window.

    NaN where the window holds no valid cell; radius 0 raises ValueError.

    Args:
        classification: class map, float64; a cell's class is its value rounded half away from zero; NaN
            cells are left out
        radius: window radius in cells (at least 1)
    """

def simpson_diversity_compute(classification: _F64Grid, radius: int = 3) -> _F64Grid:
    """Simpson diversity 1 - sum p^2 of the classes in the square window.

    NaN where the window holds no valid cell; radius 0 raises ValueError.

    Args:
        classification: class map, float64; a cell's class is its value rounded half away from zero; NaN
            cells are left out
        radius: window radius in cells (at least 1)
    """

def patch_density_compute(classification: _F64Grid, radius: int = 3) -> _F64Grid:
    """Number of four-connected one-class patches inside the square window over its valid cells.

    NaN where the window holds no valid cell; radius 0 raises ValueError.

    Args:
        classification: class map, float64; a cell's class is its value rounded half away from zero; NaN
            cells are left out
        radius: window radius in cells (at least 1)
    """

def landscape_metrics_compute(classification: _F64Grid) -> tuple[float, float, int, int, float, int]:
    """Landscape metrics: tuple (shdi, sidi, num_patches, num_classes, total_area_m2, total_cells).

    num_patches is always 0 (label_patches_compute counts them); a map without valid cells raises
    ValueError.

    Args:
        classification: class map, float64; a cell's class is its value rounded half away from zero; NaN
            cells are left out
    Returns:
        (shdi, sidi, num_patches, num_classes, total_area_m2, total_cells)
    """

def sobel_edge_compute(data: _F64Grid) -> _F64Grid:
    """Sobel gradient magnitude of the unscaled sums.

    A missing neighbour counts as 0; NaN on the one-cell border; grids smaller than 3 x 3 raise ValueError.

    Args:
        data: values, float64; NaN marks missing cells
    """

def laplacian_compute(data: _F64Grid) -> _F64Grid:
    """Four-neighbour Laplacian (up + down + left + right - 4 centre).

    NaN on the border and next to a missing cell; grids smaller than 3 x 3 raise ValueError.

    Args:
        data: values, float64; NaN marks missing cells
    """

def haralick_glcm_compute(data: _F64Grid, radius: int = 3, distance: int = 1, texture: str = "contrast") -> _F64Grid:
    """Haralick texture feature of the grey-level co-occurrence matrix of each window.

    Values are quantised to 32 levels over the grid's finite range (so cells depend on the whole grid); NaN
    where the window has no pair of finite cells.

    Args:
        data: values, float64; NaN marks missing cells
        radius: window radius in cells (at least 1)
        distance: pair distance in cells
        texture: the feature; an unknown name raises ValueError
    """

def extract_at_points(rasters: Sequence[_F64Grid], points_col: _F64Array, points_row: _F64Array) -> _F64Grid:
    """Values of the rasters at points: an (n, len(rasters)) matrix.

    Only points on the grid (cell floor(row), floor(col)) and finite in every raster are kept, in order.

    Args:
        rasters: list of 2-D float64 grids of one shape
        points_col: float64 array of column coordinates
        points_row: float64 array of row coordinates
    """

def predict_raster(rasters: Sequence[_F64Grid], predict_fn: Callable[[_F64Array], ArrayLike], batch_size: int = 100000) -> _F64Grid:
    """A prediction function applied to the pixels finite in every raster, in batches; NaN elsewhere.

    An exception from predict_fn propagates; the interpreter lock is held throughout.

    Args:
        rasters: list of 2-D float64 grids of one shape
        predict_fn: takes an (n, len(rasters)) float64 array, returns n values
        batch_size: pixels per call of predict_fn
    """
