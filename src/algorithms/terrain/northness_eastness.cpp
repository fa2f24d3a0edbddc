#include "algorithms/terrain/northness_eastness.hpp"

#include <span>

#include "algorithms/terrain/aspect.hpp"
#include "core/fastmath.hpp"
#include "core/parallel.hpp"

namespace velmora::terrain {

using core::kNaN;

namespace {

// fn(theta) of every cell of the aspect in radians that has one, NaN
// elsewhere, computed in the aspect raster's own buffer (same shape and
// metadata) rather than in a second one. `fn_each` takes a whole row at once.
core::Raster<double> map_aspect(const core::Raster<double>& dem,
                                void (*fn_each)(std::span<const double>, std::span<double>)) {
    core::Raster<double> result = aspect(dem, AspectOutput::Radians);
    const std::size_t cols = result.cols();
    const std::span<double> cells = result.mutable_data();
    core::parallel_for(result.rows(), core::row_grain(cols), [&](std::size_t r) {
        const std::span<double> row = cells.subspan(r * cols, cols);
        // The sentinel -1 (no aspect) becomes NaN, which the functions keep.
        for (double& theta : row)
            if (theta < 0.0) theta = kNaN;
        fn_each(row, row);
    });
    result.set_nodata(kNaN);
    return result;
}

}  // namespace

core::Raster<double> northness(const core::Raster<double>& dem) {
    return map_aspect(dem, core::cos_each);
}

core::Raster<double> eastness(const core::Raster<double>& dem) {
    return map_aspect(dem, core::sin_each);
}

}  // namespace velmora::terrain
