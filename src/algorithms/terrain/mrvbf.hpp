// Multi-resolution valley bottom flatness (MRVBF) and ridge top flatness
// (MRRTF): cells that are both flat and low (or flat and high) across a
// sequence of ever coarser scales. At each step the DEM is smoothed once
// more, the slope threshold shrinks and the neighbourhood that ranks the
// elevation grows; a cell that scores at step P gets a value in
// (P + 1, P + 1.5].
#pragma once

#include <cstddef>

#include "core/raster.hpp"

namespace velmora::terrain {

struct MrvbfParams {
    double initial_slope_threshold = 16.0;  // percent, at the first step
    double threshold_factor = 2.0;          // the threshold is divided by it at each step
    std::size_t steps = 3;
    double shape = 4.0;  // exponent of the flatness transform
};

// Both indices with the DEM's shape and metadata, nodata NaN.
struct MrvbfResult {
    core::Raster<double> mrvbf;
    core::Raster<double> mrrtf;
};

// Cells that never score (the one-cell border, cells missing in the DEM, and
// cells neither flat nor low or high enough) hold 0.0. Fails when `steps` is
// 0.
core::Result<MrvbfResult> mrvbf(const core::Raster<double>& dem, const MrvbfParams& params);

}  // namespace velmora::terrain
