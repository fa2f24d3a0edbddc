/*
 * Classifies each DEM cell by the signs of its full Evans-Young plan and profile curvature. Both
 * curvature grids are computed over the whole raster first. A parallel pass then overwrites the
 * plan grid in place with the class code, or NaN where either curvature is NaN, and returns it
 * with nodata NaN.
 */
#include "algorithms/terrain/accumulation_zones.hpp"

#include <cmath>
#include <span>

#include "algorithms/terrain/curvature.hpp"
#include "core/parallel.hpp"

namespace velmora::terrain {

core::Raster<double> accumulation_zones(const core::Raster<double>& dem) {
    const auto full = [](CurvatureType type) {
        return CurvatureParams{
            .cell_scale = 1.0, .ctype = type, .method = DerivativeMethod::EvansYoung, .simplified = false};
    };
    core::Raster<double> plan = curvature(dem, full(CurvatureType::Plan));
    const core::Raster<double> profile = curvature(dem, full(CurvatureType::Profile));
    // The class of a cell depends on that cell alone: written over the plan
    // curvature instead of into a third grid.
    const std::span<double> cells = plan.mutable_data();
    const std::span<const double> kv = profile.data();
    core::parallel_ranges(cells.size(), core::row_grain(1), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const double kp = cells[i], v = kv[i];
            if (std::isnan(kp) || std::isnan(v)) {
                cells[i] = core::kNaN;
                continue;
            }
            // Zero, and negative zero, fail the < 0 tests and so join the convex side: kp = 0, kv
            // = -2 gives 3.
            cells[i] = kp < 0.0 ? (v < 0.0 ? 1.0 : 2.0) : (v < 0.0 ? 3.0 : 4.0);
        }
    });
    plan.set_nodata(core::kNaN);
    return plan;
}

}  // namespace velmora::terrain
