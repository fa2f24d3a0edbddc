// Slope: steepness of a DEM from Horn's weighted differences of the 3x3 window.
#pragma once

#include "core/raster.hpp"

namespace velmora::terrain {

enum class SlopeUnits {
    Degrees,  // code 0
    Percent,  // code 1
    Radians,  // any other code
};

struct SlopeParams {
    SlopeUnits units = SlopeUnits::Degrees;
    // Multiplies the cell size in the derivative denominators.
    double cell_scale = 1.0;
};

// Slope of every interior cell whose window holds no NaN (and whose centre is
// not nodata); the border and every other cell are NaN, the output's nodata.
// The cell size is |pixel_width| of the DEM's transform. Never fails.
core::Raster<double> slope(const core::Raster<double>& dem, const SlopeParams& params);

}  // namespace velmora::terrain
