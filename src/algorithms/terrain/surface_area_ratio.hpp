// Surface area ratio: the three-dimensional area of the surface around a cell
// divided by its map area (1 on a horizontal plane, growing with relief).
#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "core/raster.hpp"

namespace velmora::terrain {

// The ratio over the eight triangles that join each interior cell to its
// neighbours, with horizontal spacings |pixel_width| and |pixel_height|.
// Border cells and cells whose window holds a missing value are NaN, the
// output's nodata. Only the 3x3 window (radius 1) is available: radius 0 and
// radii of 2 or more fail with an Other error.
core::Result<core::Raster<double>> surface_area_ratio(const core::Raster<double>& dem, std::uint64_t radius);

}  // namespace velmora::terrain
