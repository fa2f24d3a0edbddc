// Landform classification: eleven classes of landform from the topographic
// position of a cell at a fine and at a coarse scale, each standardised over
// the whole grid, and its slope (after Weiss 2001).
#pragma once

#include <cstdint>

#include "core/raster.hpp"

namespace velmora::terrain {

struct LandformParams {
    std::uint64_t small_radius = 3;  // radius of the fine-scale TPI
    std::uint64_t large_radius = 10; // radius of the coarse-scale TPI
    double tpi_threshold = 1.0;      // t, on the standardised TPIs
    double slope_threshold = 6.0;    // degrees: gentle below, steep at or above
};

// Class codes 1 to 11 as f64. With zs, zl the fine and coarse TPI
// standardised by their grid-wide mean and standard deviation (0 where the
// deviation is at most 1e-10):
//   zs > t:       1 (zl > t), 2 (-t <= zl <= t), 3 (zl < -t)
//   |zs| <= t:    zl > t: 4 steep, 5 gentle; |zl| <= t: 6 gentle, 7 steep;
//                 zl < -t: 8
//   zs < -t:      9 (zl > t), 10 (-t <= zl <= t), 11 (zl < -t)
// A value equal to t or -t is in the middle band; a slope equal to the
// threshold is steep. Cells where either TPI or the slope is NaN (the coarse
// radius's frame among them) are NaN, the output's nodata. Never fails.
core::Raster<double> landform_classification(const core::Raster<double>& dem, const LandformParams& params);

}  // namespace velmora::terrain
