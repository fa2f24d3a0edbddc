/*
 * Runs k-means over a band's finite values: quantile seeds, then repeated passes of pooled
 * nearest-centre assignment and sequential per-cluster sums, each centre moving to its mean, until
 * no centre moves by the tolerance or more or the iteration cap is reached.
 */
#include "algorithms/classification/kmeans.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/classification/clustering.hpp"
#include "core/parallel.hpp"

namespace velmora::classification {

core::Result<core::Raster<double>> kmeans_raster(const core::Raster<double>& band, const KMeansParams& params) {
    const std::uint64_t k = params.k;
    if (k < 2) return std::unexpected(core::Error::algorithm("K-means requires k >= 2"));
    const auto values = valid_values(band);
    if (values.size() < k)
        return std::unexpected(core::Error::algorithm("Not enough valid pixels (" + std::to_string(values.size()) +
                                                      ") for " + std::to_string(k) + " clusters"));
    // Labels are 32-bit; more clusters would need more finite cells than
    // any band held in memory has.
    if (k > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(core::Error::algorithm("Too many clusters: " + std::to_string(k)));

    // Seeds come ascending, so the first assignment can use the sorted lookup when k is above the
    // few-centre limit.
    std::vector<double> centres = quantile_seeds(values, k);
    core::Buffer<std::uint32_t> labels = core::filled<std::uint32_t>(values.size(), 0u);
    // Allocated once and zeroed at the start of each iteration.
    std::vector<double> sums(k);
    std::vector<std::uint64_t> counts(k);
    // With max_iterations 0 the loop never runs and every label stays 0, so every finite cell
    // becomes class 1.
    for (std::uint64_t iteration = 0; iteration < params.max_iterations; ++iteration) {
        assign_nearest(values, centres, labels);
        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(counts.begin(), counts.end(), 0);
        for (std::size_t i = 0; i < values.size(); ++i) {
            sums[labels[i]] += values[i];
            ++counts[labels[i]];
        }
        double largest = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
            if (counts[j] == 0) continue;  // an empty cluster keeps its centre
            const double centre = sums[j] / static_cast<double>(counts[j]);
            largest = std::max(largest, std::abs(centre - centres[j]));
            centres[j] = centre;
        }
        // Example: tolerance 0.001 and a largest move of 0.0004 stops here; a move of exactly
        // 0.001 does not.
        if (params.tolerance > largest) break;
    }
    return class_raster(band, labels);
}

}  // namespace velmora::classification
