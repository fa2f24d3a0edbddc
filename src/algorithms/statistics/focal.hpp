// Moving-window ("focal") statistics: for every cell, one summary of the
// values in the square or disc-shaped window of `radius` cells around it,
// clipped to the grid. Only NaN cells are missing (a nodata value is not
// consulted); a window without a value gives NaN, which is also the output's
// nodata value.
#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "core/raster.hpp"

namespace velmora::statistics {

enum class FocalStatistic { Mean, StdDev, Min, Max, Range, Sum, Count, Median, Percentile, Majority };

struct FocalParams {
    FocalStatistic statistic = FocalStatistic::Mean;
    double percentile = 0.0;  // read only by Percentile, 0 to 100
    std::uint64_t radius = 1;
    bool circular = false;  // the disc dr^2 + dc^2 <= radius^2 instead of the square
};

// The window's cells are visited rows outer, columns inner, both ascending;
// sums run in that order with one accumulator up to a crossover radius, and
// through the core's running window sums above it (squares and discs). Square
// minima, maxima and ranges come from the sliding extremes of grey-level
// erosion and dilation (exact; cost independent of the radius). Medians of
// complete square windows up to radius 3 come from a branch-free selection
// network run across neighbouring cells at once; larger windows (discs from
// radius 3) slide along the rows over counts of ranks, at a cost per cell
// that grows with the radius, not its square. Both are exact: they only
// compare values.
// Any radius is accepted: offsets that can never land on the grid are left
// out.
// Fails with an Algorithm error for radius 0 ("Focal radius must be > 0") and
// for a percentile outside [0, 100] ("Percentile must be between 0 and 100").
core::Result<core::Raster<double>> focal_statistics(const core::Raster<double>& input, const FocalParams& params);

}  // namespace velmora::statistics
