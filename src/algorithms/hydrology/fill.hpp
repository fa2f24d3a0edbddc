// Depression filling that leaves a small gradient across filled areas: every
// valid cell is raised to the least level from which water can flow to an
// outlet while rising by `min_slope` per unit of horizontal distance, that is
// the greatest W with
//     W(c) = max(own value, min over usable neighbours n of W(n) + increment(n)),
// increment(n) = min_slope x cell size x distance factor (sqrt 2 diagonally).
// Outlets keep their values: the cells of the outer ring, cells equal to the
// raster's nodata value (usable neighbours like any other), and, for regions
// of valid cells cut off from the ring by NaN cells, their cells next to a
// missing cell. NaN cells are never used and stay NaN; values may be infinite
// or huge. A non-finite increment (NaN or infinite cell size) leaves outlets
// and missing cells as they are and every other valid cell NaN.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/raster.hpp"

namespace velmora::hydrology {

// Rasters with fewer than three rows or columns come back unchanged. Never
// fails; the output has the input's metadata and nodata value.
core::Raster<double> fill_sinks(const core::Raster<double>& dem, double min_slope);

// The same, also listing in `taken` the cells in the order the fill settled
// them: the cells draining to the outer ring and the nodata cells by rising
// filled level, then those of regions cut off by NaN cells, again by rising
// level. Cells are given as indices of the grid framed by one cell all
// around, (row + 1) x (cols + 2) + col + 1, the filler's own layout. Nothing
// is listed for grids without an interior.
core::Raster<double> fill_sinks(const core::Raster<double>& dem, double min_slope, core::Buffer<std::size_t>* taken);

// One tile of a grid filled tile by tile. `window` holds the tile, rows x
// cols at (top, left), with a ring of its neighbours' cells around it where
// the grid goes on; `fixed` (window-sized) gives those neighbours' current
// levels (NaN: a missing cell), which reach the tile as every level reaches
// a neighbour in the whole-grid fill, and `outlet` (tile-sized) marks the
// tile's outlets, which keep their values. Returns the tile's levels. Given
// its neighbours' final levels, a tile's levels are the whole grid's bit for
// bit: each is its own value or a neighbour's level plus one increment, the
// same additions in the same order. `step` is min_slope x cell size, finite.
core::Buffer<double> fill_sinks_tile(const core::Raster<double>& window, std::size_t top, std::size_t left,
                                     std::size_t rows, std::size_t cols, std::span<const double> fixed,
                                     std::span<const std::uint8_t> outlet, double step);

}  // namespace velmora::hydrology
