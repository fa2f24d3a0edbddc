// Contour raster: the cells through which a contour line of a regular
// interval passes, holding that contour's elevation; a raster rendition of
// contour lines without vector output.
#pragma once

#include "core/raster.hpp"

namespace velmora::terrain {

// Levels are base + k * interval for every integer k. A cell records the
// lowest level that lies between its value and its east neighbour's (both
// ends included, the pair differing by more than 1e-15); failing that, the
// same with its south neighbour; otherwise, and at NaN cells, it is NaN (the
// output's nodata). Each crossing is drawn on the west cell of an east-west
// pair and the north cell of a north-south pair, so the last row takes only
// the east test, the last column only the south test. The nodata value is
// not consulted. Fails with "Contour interval must be > 0" when interval <= 0
// (a NaN interval is not refused and marks no cell).
core::Result<core::Raster<double>> contour_lines(const core::Raster<double>& dem, double interval, double base);

}  // namespace velmora::terrain
