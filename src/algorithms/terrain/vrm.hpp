// Vector ruggedness measure: how much the unit surface normals within a
// square window disagree (0 where they are parallel, towards 1 as they
// scatter).
#pragma once

#include <cstdint>

#include "core/raster.hpp"

namespace velmora::terrain {

// Normals come from the unscaled Horn sums of interior cells whose eight
// neighbours are not NaN (the cell size plays no part); the window of
// `radius` cells includes its centre and skips cells without a normal. The
// NaN border is radius + 1 cells wide. Windows up to radius 2 are summed
// directly; larger ones take the core's running window sums (a cost per cell
// that does not grow with the radius). The output carries the DEM's transform
// but no crs, and NaN as nodata. Fails with an Algorithm error for a DEM
// smaller than 3 x 3.
core::Result<core::Raster<double>> vrm(const core::Raster<double>& dem, std::uint64_t radius);

}  // namespace velmora::terrain
