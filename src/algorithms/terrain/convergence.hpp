// Convergence index: whether the slopes around a cell point towards it
// (-100, hollows and valleys) or away from it (+100, spurs and peaks).
#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "core/raster.hpp"

namespace velmora::terrain {

// For every cell that is present (not NaN, and not within machine epsilon of
// the raster's nodata value, as in every window algorithm; border cells
// included), the mean
// angle between each neighbour's aspect and the bearing from that neighbour
// back to the cell, over the square of `radius` cells around it, rescaled to
// [-100, 100]. Only interior, non-flat neighbours whose eight surrounding
// cells are all present take part; a cell with none of them is NaN (the
// output's nodata). Fails with an Algorithm error for radius 0.
core::Result<core::Raster<double>> convergence_index(const core::Raster<double>& dem, std::uint64_t radius);

}  // namespace velmora::terrain
