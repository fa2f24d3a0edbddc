// Accumulated travel cost over a cost surface from source cells (Dijkstra's
// shortest paths over the eight-neighbour grid). A step between two cells
// costs the mean of their costs times the step's length in cell widths (1, or
// sqrt 2 diagonally); costs are per cell step, not scaled by the cell size.
#pragma once

#include <cstddef>
#include <span>

#include "core/raster.hpp"

namespace velmora::terrain {

struct SourceCell {
    std::size_t row;
    std::size_t col;
};

// A cell is passable when its cost is >= 0 (-0 included); negative and NaN
// costs are impassable. With `sources` empty, every cell whose cost is within
// 1e-10 of 0 is a source, and the Algorithm error "No source cells found for
// cost distance" reports a surface without one. Sources off the grid or on an
// impassable cell are skipped. A cell of infinite cost can be a source but
// passes nothing on. Unreached cells are NaN; the output has the input's
// georeferencing and nodata NaN.
core::Result<core::Raster<double>> cost_distance(const core::Raster<double>& cost, std::span<const SourceCell> sources);

}  // namespace velmora::terrain
