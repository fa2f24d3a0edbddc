// Nearest-neighbour gridding: each cell takes the value of the sample point
// nearest to its centre (ties to the point listed first). Points with a
// non-finite coordinate are never chosen.
#pragma once

#include <optional>
#include <span>

#include "algorithms/interpolation/points.hpp"

namespace velmora::interpolation {

struct NearestParams {
    std::optional<double> max_distance;  // farther nearest points leave the cell NaN
    std::size_t rows = 0;
    std::size_t cols = 0;
    core::GeoTransform transform;
};

// An empty point list fails with Algorithm "No sample points provided"; a
// grid too large to address with Other. Cells run in tiles on the pool
// over a k-d tree of the points, with exactly the result of comparing every
// point in list order.
core::Result<core::Raster<double>> nearest_neighbor(std::span<const SamplePoint> points,
                                                    const NearestParams& params);

}  // namespace velmora::interpolation
