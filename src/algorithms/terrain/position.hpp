// Position and ruggedness of a cell relative to the square window of
// `radius` cells around it (the centre left out): the topographic position
// index (TPI), the terrain ruggedness index (TRI) and the deviation from mean
// elevation (DEV).
//
// A cell gets a value only when its centre is present and its whole window
// lies on the grid, so the NaN border is `radius` cells wide. Missing
// neighbours are skipped. Every window is summed directly in its visiting
// order (rows of the window outer, columns inner, both ascending), which fixes
// the last bits of each result. Any radius is accepted; radius 0 has no
// neighbours and gives all NaN. NaN is also the output's nodata. Never fail.
#pragma once

#include <cstdint>

#include "core/raster.hpp"

namespace velmora::terrain {

// Centre minus the mean of the neighbours.
core::Raster<double> tpi(const core::Raster<double>& dem, std::uint64_t radius);

// Root mean square of the differences between neighbours and centre.
core::Raster<double> tri(const core::Raster<double>& dem, std::uint64_t radius);

// Centre minus the neighbours' mean, over their (population) standard
// deviation; 0.0 where the variance is below 1e-20; NaN with fewer than two
// neighbours.
core::Raster<double> dev(const core::Raster<double>& dem, std::uint64_t radius);

}  // namespace velmora::terrain
