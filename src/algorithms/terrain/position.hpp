// Position and ruggedness of a cell relative to the square window of
// `radius` cells around it (the centre left out): the topographic position
// index (TPI), the terrain ruggedness index (TRI) and the deviation from mean
// elevation (DEV).
//
// A cell gets a value only when its centre is present and its whole window
// lies on the grid, so the NaN border is `radius` cells wide. Missing
// neighbours are skipped. Up to a crossover radius (4 for TPI and TRI, 10 for
// DEV) every window is summed directly in its visiting order (rows of the
// window outer, columns inner, both ascending), which fixes the last bits of
// each result; larger windows take the core's running window sums, whose cost
// per cell does not grow with the radius and whose results are at least as
// accurate. TRI and DEV sum the differences between the neighbours and the
// centre. Any radius is accepted; radius 0 has no neighbours and gives all
// NaN. NaN is also the output's nodata. Never fail.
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
// neighbours. Mean and variance come from the differences d = v - z: with
// s = mean of d, the variance is mean of d^2 minus s^2 and the result -s / its
// square root, exactly 0 on constant ground.
core::Raster<double> dev(const core::Raster<double>& dem, std::uint64_t radius);

}  // namespace velmora::terrain
