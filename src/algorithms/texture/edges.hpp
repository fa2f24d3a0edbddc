// Edge filters of a single band: the Sobel gradient magnitude and the
// four-neighbour Laplacian. Both compute the interior cells only; the
// one-cell border is NaN, the output's nodata. The cell size plays no part.
#pragma once

#include "core/error.hpp"
#include "core/raster.hpp"

namespace velmora::texture {

// sqrt(gy^2 + gx^2) of the unscaled Sobel sums, a NaN neighbour read as 0
// (the centre is not used, so a NaN centre still gets a value). Rasters
// with fewer than 3 rows or columns fail with an Algorithm error.
core::Result<core::Raster<double>> sobel_edge(const core::Raster<double>& data);

// (((up + down) + left) + right) + (-4 * centre): NaN where the centre or
// one of its four edge neighbours is NaN. Rasters with fewer than 3 rows or
// columns fail with an Algorithm error.
core::Result<core::Raster<double>> laplacian(const core::Raster<double>& data);

}  // namespace velmora::texture
