// Flow path length: how far each cell's D8 path runs before it ends.
#pragma once

#include <cstdint>

#include "core/raster.hpp"

namespace velmora::hydrology {

// For every cell, the length of its D8 path in cell widths (1 per orthogonal
// step, sqrt 2 per diagonal step; the cell size does not enter) up to the
// cell where it ends: one without a code 1..8, or whose code leads off the
// grid (such a cell itself has 0). A path that never ends (a cycle of
// hand-made codes, or a path running into one) has +inf. Each length is
// orthogonal steps + diagonal steps x sqrt 2 from exact step counts, rounded
// once. nodata NaN; never fails.
core::Raster<double> flow_path_length(const core::Raster<std::uint8_t>& flow_dir);

}  // namespace velmora::hydrology
