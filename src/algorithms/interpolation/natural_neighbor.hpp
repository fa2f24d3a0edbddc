// Sibson natural-neighbour gridding, estimated numerically: around each
// cell centre a square of samples x samples points (half-width 0.6 times the
// distance of the k-th nearest sample point) is laid out, and every sample
// that the centre would take from its nearest candidate's Voronoi region
// (the sample lies nearer to the centre than to every candidate) counts for
// that candidate. The cell is the candidates' values weighted by their
// counts; the nearest point's value when nothing is taken.
#pragma once

#include <cstdint>
#include <span>

#include "algorithms/interpolation/points.hpp"

namespace velmora::interpolation {

struct NaturalNeighborParams {
    core::GeoTransform transform;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::size_t max_neighbors = 20;  // candidates per cell (at most the number of points), at least 1
    std::size_t samples = 11;        // per side; an even number is taken as the next odd one; at most 1023
};

// Candidates are the k nearest points by (squared distance, list index),
// points with a NaN coordinate last. Fails with Algorithm "No sample points
// provided", then "Natural Neighbor requires at least 3 points"; with
// InvalidParameter for max_neighbors 0 or samples above 1023; with Other
// for a grid too large to address.
core::Result<core::Raster<double>> natural_neighbor(std::span<const SamplePoint> points,
                                                    const NaturalNeighborParams& params);

}  // namespace velmora::interpolation
