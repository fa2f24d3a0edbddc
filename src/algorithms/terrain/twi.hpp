// Topographic wetness index: ln(a / tan b) from the upstream area and the
// local slope.
#pragma once

#include "core/raster.hpp"

namespace velmora::terrain {

// Slopes below this many radians count as this slope, so that flat ground
// keeps a finite index.
inline constexpr double kTwiMinSlope = 0.001;

// ln(((a + 1) x w) / tan(max(b, 0.001))) for every cell, with a the
// accumulation (upstream cells, the cell itself excluded), b the slope in
// radians and w the cell size of `flow_acc`: the cell's own area plus its
// upstream area, per unit of contour width. NaN where either input is NaN;
// nodata NaN. Fails with SizeMismatch (expected: `flow_acc`'s shape) when the
// rasters differ in shape. The result takes the storage of `flow_acc`: a
// chain that hands its accumulation over (moved) holds no further grid for it.
core::Result<core::Raster<double>> twi(core::Raster<double> flow_acc, const core::Raster<double>& slope);

}  // namespace velmora::terrain
