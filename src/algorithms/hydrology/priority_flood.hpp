// Depression filling by a flood from the grid's outlets inwards, driven by
// the core's min-heap: every cell is raised to at least the level at which
// water reaching it from an outlet can spill on.
//
// Outlets are the valid cells of the outer ring. A region of valid cells that
// no path of valid cells joins to the ring (a basin clipped out of a larger
// DEM, with missing cells around it) drains to its border with the missing
// cells instead: its valid cells next to a missing cell (8-neighbourhood) are
// its outlets, keep their values and start its flood, after the ring's flood.
#pragma once

#include <cstddef>
#include <span>

#include "core/raster.hpp"

namespace velmora::hydrology {

// Whether a neighbour of (r, c) in the 8-neighbourhood is missing in `grid`:
// the test that makes a cell of a cut-off region one of its outlets.
bool next_to_missing(const core::Raster<double>& grid, std::size_t r, std::size_t c);

// Floods `values` (rows x cols, row-major) in place; reserve
// core::framed_size(rows, cols) cells in it first, or the flood takes a
// second grid for its working frame. Cells missing in
// `grid` (its nodata rule; `grid` has the shape of `values`) are never
// reached and keep their values. From each popped level e, every neighbour
// not yet reached, in the scan order, is reached and raised to at least
// e + epsilon, then pushed with its new value.
void flood_from_outlets(core::Buffer<double>& values, const core::Raster<double>& grid, double epsilon);

// The DEM flooded as above: missing cells keep their values, every valid cell
// comes back at or above its own value. Never fails.
core::Raster<double> priority_flood(const core::Raster<double>& dem, double epsilon);

}  // namespace velmora::hydrology
