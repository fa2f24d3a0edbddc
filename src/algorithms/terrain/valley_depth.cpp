#include "algorithms/terrain/valley_depth.hpp"

#include <cmath>
#include <vector>

#include "algorithms/hydrology/priority_flood.hpp"
#include "core/parallel.hpp"

namespace velmora::terrain {

core::Result<core::Raster<double>> valley_depth(const core::Raster<double>& dem) {
    const std::size_t rows = dem.rows(), cols = dem.cols();
    const std::span<const double> z = dem.data();
    // The reference level is the highest finite elevation: an infinite one
    // would turn every depth into inf - inf. Depths do not depend on it beyond
    // rounding, so a DEM of infinite cells only is inverted around 0.
    bool any_valid = false, any_finite = false;
    double top = 0.0;
    for (const double v : z) {
        if (dem.is_nodata(v)) continue;
        any_valid = true;
        if (!std::isfinite(v)) continue;
        top = any_finite ? std::max(top, v) : v;
        any_finite = true;
    }
    if (!any_valid) return std::unexpected(core::Error::other("DEM contains no valid elevation data"));

    core::Buffer<double> inverted(dem.size());
    core::parallel_for(rows, core::row_grain(cols), [&](std::size_t r) {
        for (std::size_t c = 0; c < cols; ++c) {
            const double v = z[r * cols + c];
            inverted[r * cols + c] = dem.is_nodata(v) ? core::kNaN : top - v;
        }
    });
    auto inverted_dem = dem.with_same_meta(std::move(inverted));
    inverted_dem.set_nodata(core::kNaN);
    const auto flooded = hydrology::priority_flood(inverted_dem, 0.0);

    // The flood's rise; a cell it leaves where it is has depth 0, an infinite
    // one included (inf - inf would be NaN).
    const double* i = inverted_dem.data().data();
    const double* f = flooded.data().data();
    auto depth = core::parallel_rows<double>(rows, cols, core::kNaN, [&](std::size_t r, std::span<double> out) {
        for (std::size_t c = 0; c < cols; ++c) {
            const double below = i[r * cols + c], level = f[r * cols + c];
            if (std::isnan(below) || std::isnan(level)) continue;
            out[c] = level > below ? level - below : 0.0;
        }
    });
    auto result = dem.with_same_meta(std::move(depth));
    result.set_nodata(core::kNaN);
    return result;
}

}  // namespace velmora::terrain
