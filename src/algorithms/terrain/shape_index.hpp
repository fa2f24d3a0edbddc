// Koenderink's shape index and curvedness, from the principal curvatures of
// the Hessian of each 3x3 window (the small-slope approximation).
#pragma once

#include "core/raster.hpp"

namespace velmora::terrain {

// Which kind of shape, from +1 (bowl) through 0 (saddle) to -1 (dome), at
// every interior cell whose window holds no NaN (and whose centre is not
// nodata). Planar cells, where the index is undefined, and border and missing
// cells are NaN, the output's nodata. Never fails.
core::Raster<double> shape_index(const core::Raster<double>& dem);

// How strongly the surface is curved, whatever its shape: >= 0, and 0.0 on
// planar cells. Border and missing cells are NaN. Never fails.
core::Raster<double> curvedness(const core::Raster<double>& dem);

}  // namespace velmora::terrain
