// Whole-map landscape metrics from class proportions: Shannon's and
// Simpson's diversity, the number of classes, the area and the number of
// valid cells (not NaN, not within 1e-10 of a finite nodata value).
#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "core/raster.hpp"

namespace velmora::landscape {

struct LandscapeMetrics {
    double shdi = 0.0;              // -sum p ln p
    double sidi = 0.0;              // 1 - sum p^2
    std::uint64_t num_patches = 0;  // always 0: patches are label_patches' business
    std::uint64_t num_classes = 0;
    double total_area_m2 = 0.0;     // valid cells x |pixel width x pixel height|
    std::uint64_t total_cells = 0;
};

// Sums run over the classes in ascending order. A map without valid cells
// fails with Other "No valid cells in classification".
core::Result<LandscapeMetrics> landscape_metrics(const core::Raster<double>& classes);

}  // namespace velmora::landscape
