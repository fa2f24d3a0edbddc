// Order statistics (median, minimum, maximum, range, percentile) of large
// windows, slid along the rows: moving one cell to the right takes the cells
// leaving the window out of a count of ranks and puts the entering ones in,
// so the cost per cell grows with the window's perimeter (its radius), not
// with its area.
#pragma once

#include <cstddef>
#include <vector>

#include "algorithms/statistics/focal.hpp"
#include "core/buffer.hpp"
#include "core/raster.hpp"

namespace velmora::statistics {

// The statistic p.statistic (Median, Min, Max, Range or Percentile) of the
// non-NaN cells of every cell's window, NaN where it holds none, as the
// focal statistics define it. The window's row segment |dr| rows from its
// centre has half-width half_width[|dr|] for |dr| = 0 ... half_width.size() - 1,
// which must be at most rows - 1; the half-widths must be at most cols - 1.
// The grid must have fewer than 2^32 cells. Exact: each result is a value of
// the window (or the mean or difference of two), whatever the method (but for
// the sign of a zero).
core::Buffer<double> sliding_order_statistics(const core::Raster<double>& input,
                                              const std::vector<std::size_t>& half_width, const FocalParams& p);

}  // namespace velmora::statistics
