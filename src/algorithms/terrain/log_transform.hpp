// Log transform: compresses the range of heavy-tailed grids (flow
// accumulation, terrain indices) with a logarithm that keeps the sign.
#pragma once

#include "core/raster.hpp"

namespace velmora::terrain {

// copysign(1, x) * ln(|x| + 1) of every cell: the logarithm of 1 added to
// the magnitude (so magnitudes below about 1.1e-16 give a signed zero), with
// the sign bit of x, -0.0 giving -0.0. Missing cells (NaN, or the raster's
// nodata value) are NaN, the output's nodata. Never fails.
core::Raster<double> log_transform(const core::Raster<double>& data);

}  // namespace velmora::terrain
