// K-means clustering of one band's values into k classes, seeded at the
// (j + 1/2) / k quantiles. Sums run sequentially in pixel order; only the
// assignment pass runs on the pool, so results never depend on the workers.
#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "core/raster.hpp"

namespace velmora::classification {

struct KMeansParams {
    std::uint64_t k = 5;
    std::uint64_t max_iterations = 100;
    double tolerance = 0.001;  // stop once every centre moved less than this
};

// Class numbers 1 ... k at the finite cells (the labels of the last
// assignment, made before the last centre update), NaN elsewhere. k < 2
// fails with Algorithm "K-means requires k >= 2"; fewer finite cells than k
// with Algorithm "Not enough valid pixels (N) for k clusters".
core::Result<core::Raster<double>> kmeans_raster(const core::Raster<double>& band, const KMeansParams& params);

}  // namespace velmora::classification
