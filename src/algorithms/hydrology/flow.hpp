// D8 flow routing: every cell sends its water to the one neighbour of
// steepest descent (the D8 code table of core/neighbors.hpp), and the
// accumulation counts the cells whose paths pass through each cell.
#pragma once

#include <cstdint>

#include "core/raster.hpp"

namespace velmora::hydrology {

// The code of the neighbour with the largest drop (z - neighbour) / distance,
// distances in cell widths times the cell size; only strictly positive drops
// count and on equal drops the lower code wins. 0 for missing cells, pits,
// flats and edge cells whose lower neighbours all lie off the grid. The
// output carries the DEM's georeferencing and nodata 0. Rows in parallel.
core::Raster<std::uint8_t> flow_direction(const core::Raster<double>& dem);

// For every cell, how many other cells drain through it (whole numbers as
// doubles; no cell size enters). Codes 0 and above 8 have no outflow; a code
// pointing off the grid passes nothing on; cells on a cycle of codes pass
// nothing on and keep what reached them from outside the cycle.
core::Raster<double> flow_accumulation(const core::Raster<std::uint8_t>& flow_dir);

}  // namespace velmora::hydrology
