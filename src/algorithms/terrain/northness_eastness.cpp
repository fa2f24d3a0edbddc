#include "algorithms/terrain/northness_eastness.hpp"

#include <cmath>
#include <limits>
#include <span>

#include "algorithms/terrain/aspect.hpp"
#include "core/parallel.hpp"

namespace velmora::terrain {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// fn(theta) of every cell of the aspect in radians that has one, NaN
// elsewhere, computed in the aspect raster's own buffer (same shape and
// metadata) rather than in a second one.
template <class Fn>
core::Raster<double> map_aspect(const core::Raster<double>& dem, Fn fn) {
    core::Raster<double> result = aspect(dem, AspectOutput::Radians);
    const std::size_t cols = result.cols();
    const std::span<double> cells = result.mutable_data();
    core::parallel_for(result.rows(), core::row_grain(cols), [&](std::size_t r) {
        for (double& v : cells.subspan(r * cols, cols)) v = v >= 0.0 ? fn(v) : kNaN;
    });
    result.set_nodata(kNaN);
    return result;
}

}  // namespace

core::Raster<double> northness(const core::Raster<double>& dem) {
    return map_aspect(dem, [](double theta) { return std::cos(theta); });
}

core::Raster<double> eastness(const core::Raster<double>& dem) {
    return map_aspect(dem, [](double theta) { return std::sin(theta); });
}

}  // namespace velmora::terrain
