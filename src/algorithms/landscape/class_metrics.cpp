/*
 * Computes whole-map diversity from the per-class cell counts that index_classes returns for the
 * raster's nodata rule.
 */
#include "algorithms/landscape/class_metrics.hpp"

#include <cmath>

#include "algorithms/landscape/classes.hpp"

namespace velmora::landscape {

core::Result<LandscapeMetrics> landscape_metrics(const core::Raster<double>& classes) {
    const auto index = index_classes(classes.data(), classes.nodata());
    // The only failure index_classes reports is more distinct classes than an i32 position can
    // name.
    if (!index) return std::unexpected(core::Error::other("Too many distinct classes"));
    if (index->valid == 0) return std::unexpected(core::Error::other("No valid cells in classification"));
    const auto total = static_cast<double>(index->valid);
    double entropy = 0.0, concentration = 0.0;
    // Every listed class has at least one cell, so each p is positive and its log is finite; for
    // counts 3 and 1, shdi is about 0.5623 and sidi is 1 - (0.5625 + 0.0625) = 0.375.
    for (const std::uint64_t count : index->counts) {
        const double p = static_cast<double>(count) / total;
        entropy += p * std::log(p);
        concentration += p * p;
    }
    const auto& t = classes.transform();
    LandscapeMetrics metrics;
    metrics.shdi = 0.0 - entropy;  // +0 for a single class
    metrics.sidi = 1.0 - concentration;
    metrics.num_classes = index->classes.size();
    metrics.total_area_m2 = total * std::abs(t.pixel_width * t.pixel_height);
    metrics.total_cells = index->valid;
    return metrics;
}

}  // namespace velmora::landscape
