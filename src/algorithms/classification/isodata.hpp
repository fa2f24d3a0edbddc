// ISODATA clustering of one band's values: k-means steps that also discard
// clusters with too few members, split wide ones and merge close ones
// between iterations. Seeds as k-means; sums, discards, splits and merges run
// sequentially in pixel and list order, the assignment passes on the pool.
#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "core/raster.hpp"

namespace velmora::classification {

struct IsodataParams {
    std::uint64_t initial_k = 5;          // seed centres
    std::uint64_t min_clusters = 2;       // merging only while there are more centres
    std::uint64_t max_clusters = 10;      // splitting never makes more centres
    std::uint64_t max_iterations = 50;
    std::uint64_t min_cluster_size = 10;  // smaller clusters are discarded; splitting needs twice as many
    double max_std_dev = 10.0;            // wider clusters are split
    double merge_distance = 5.0;          // closer centres are merged
    double tolerance = 0.001;
};

// Class numbers (positions in the final centre list, plus 1) at the finite
// cells, NaN elsewhere. When an iteration discards every cluster the
// iterations stop there and every finite cell is class 1. initial_k < 2
// fails with Algorithm "ISODATA requires initial_k >= 2"; fewer finite cells
// than initial_k with Algorithm "Not enough valid pixels for ISODATA".
core::Result<core::Raster<double>> isodata(const core::Raster<double>& band, const IsodataParams& params);

}  // namespace velmora::classification
