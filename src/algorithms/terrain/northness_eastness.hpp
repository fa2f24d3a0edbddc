// Northness and eastness: the cosine and sine of aspect, which turn the
// circular aspect into two linear indices (+1 facing north / east, -1 facing
// south / west).
#pragma once

#include "core/raster.hpp"

namespace velmora::terrain {

// cos(aspect) of every cell that has an aspect; NaN (the output's nodata)
// elsewhere. Never fails.
core::Raster<double> northness(const core::Raster<double>& dem);

// sin(aspect) of every cell that has an aspect; NaN (the output's nodata)
// elsewhere. Never fails.
core::Raster<double> eastness(const core::Raster<double>& dem);

}  // namespace velmora::terrain
