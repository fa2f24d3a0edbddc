// Depression breaching: a DEM's pits are drained mainly by cutting channels
// instead of raising cells.
//
// Every pit (a valid interior cell with no strictly lower neighbour, listed
// in row-major order before anything is lowered) runs, in list order, a
// least-cost search over the current surface. A step onto a neighbour costs
// the neighbour's height above the pit (nothing at or below the pit's level)
// times the step's distance factor. The search stops at the first popped cell
// lower than the pit or on the outer ring, and the cells of the path from the
// pit to that outlet are lowered onto the straight profile between the pit's
// and the outlet's levels — each by at most `max_depth`; cells that would have
// to drop further keep their values. A cell reached in `max_length` steps is
// not expanded. A pit whose search finds no outlet is left alone.
//
// With `fill`, a flood from the grid's outlets (rising 1e-5 per cell) finally
// raises whatever still does not drain.
//
// Missing cells are never pits, never entered and never changed. The result
// has the input's metadata and nodata value. Runs on the calling thread.
#pragma once

#include <cstdint>

#include "core/raster.hpp"

namespace velmora::hydrology {

core::Raster<double> breach_depressions(const core::Raster<double>& dem, double max_depth, std::uint64_t max_length,
                                        bool fill);

}  // namespace velmora::hydrology
