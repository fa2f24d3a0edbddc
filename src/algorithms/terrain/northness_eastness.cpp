#include "algorithms/terrain/northness_eastness.hpp"

#include <cmath>
#include <limits>
#include <span>

#include "algorithms/terrain/aspect.hpp"
#include "core/parallel.hpp"

namespace velmora::terrain {

namespace {

// fn(theta) of every cell of the aspect in radians that has one.
template <class Fn>
core::Raster<double> map_aspect(const core::Raster<double>& dem, Fn fn) {
    const core::Raster<double> theta = aspect(dem, AspectOutput::Radians);
    const std::size_t cols = theta.cols();
    auto data = core::parallel_rows<double>(theta.rows(), cols, std::numeric_limits<double>::quiet_NaN(),
                                            [&](std::size_t r, std::span<double> out) {
                                                const double* in = theta.row(r);
                                                for (std::size_t c = 0; c < cols; ++c)
                                                    if (in[c] >= 0.0) out[c] = fn(in[c]);
                                            });
    auto result = theta.with_same_meta(std::move(data));
    result.set_nodata(std::numeric_limits<double>::quiet_NaN());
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
