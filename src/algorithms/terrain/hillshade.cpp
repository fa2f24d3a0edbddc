#include "algorithms/terrain/hillshade.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>

#include "algorithms/terrain/surface_angles.hpp"
#include "core/angles.hpp"
#include "core/fastmath.hpp"
#include "core/window.hpp"

namespace velmora::terrain {

using core::kRadiansPerDegree;
using core::kHalfPi;

namespace {

constexpr double kFlatDerivative = 1e-10;
constexpr double kShadow = 0.0;

// The six lights of the multidirectional shade, as mathematical angles
// (counter-clockwise from east) of azimuths 0, 60, ..., 300: (450 - az) deg.
constexpr std::array<double, 6> kSixLights = {7.853981633974483,  6.806784082777885,  5.759586531581287,
                                              4.71238898038469,   3.6651914291880923, 2.6179938779914944};

// The lighting constants shared by every cell of a call.
struct Sun {
    double sin_zenith;
    double cos_zenith;
    double denominator;  // 8 x scaled cell size of the Horn derivatives
};

Sun make_sun(const core::Raster<double>& dem, double altitude, double cell_scale) {
    const double zenith = (90.0 - altitude) * kRadiansPerDegree;
    return {std::sin(zenith), std::cos(zenith), (dem.cell_size() * cell_scale) * 8.0};
}

// The slope and orientation of the shaded cells of row r. The orientation is
// measured from east towards south (the mirror image of the compass aspect
// across the east-west axis); flat cells are tested on the scaled derivatives.
SurfaceRow surfaces_of_row(const core::Raster<double>& dem, std::size_t r, double denominator) {
    SurfaceRow row(dem.cols());
    core::for_each_window(dem, r, [&](std::size_t col, const core::Window3& w) {
        row.add(col, core::horn_gx(w) / denominator, core::horn_gy(w) / denominator, kFlatDerivative);
    });
    row.finish();
    return row;
}

// Cosine of the angle between the surface normal and a light, from the
// cosine of the light's direction relative to the surface orientation;
// negative when the cell faces away from the light.
double illumination(double cos_delta, double sin_slope, double cos_slope, const Sun& sun) {
    return cos_delta * (sin_slope * sun.sin_zenith) + cos_slope * sun.cos_zenith;
}

// The clamps keep the number when the illumination is NaN (a cell whose
// geometry is undefined, with infinite elevations in its window, reads as
// shadow), as fmax and fmin do; written as comparisons they stay inline
// instead of being library calls per cell.
double at_least_zero(double v) { return v > 0.0 ? v : 0.0; }
double at_most_one(double v) { return v < 1.0 ? v : 1.0; }

// 255 v lies in [0, 255] here, so rounding halves away from zero is the
// truncation plus one when the remainder (exact in this range) is at least
// one half: the same result as std::round, without a library call or a
// branch per cell, so that the loops over a row vectorise.
double to_output(double v, bool normalized) {
    const double x = 255.0 * v;
    const double whole = static_cast<double>(static_cast<int>(x));
    return normalized ? v : whole + (x - whole >= 0.5 ? 1.0 : 0.0);
}

}  // namespace

core::Raster<double> hillshade(const core::Raster<double>& dem, const HillshadeParams& params) {
    const double light = ((360.0 - params.azimuth) + 90.0) * kRadiansPerDegree;
    const Sun sun = make_sun(dem, params.altitude, params.cell_scale);
    const bool normalized = params.normalized;
    return core::map_rows(dem, kShadow, [&](std::size_t r, std::span<double> out) {
        SurfaceRow s = surfaces_of_row(dem, r, sun.denominator);
        const std::size_t n = s.size();
        // The slope angles are no longer needed: their storage takes the
        // light's direction relative to each surface, then the shade.
        const std::span<double> shade = s.slope();
        for (std::size_t k = 0; k < n; ++k) shade[k] = light - s.orientation()[k];
        core::cos_each(shade, shade);
        for (std::size_t k = 0; k < n; ++k) {
            const double lit = illumination(shade[k], s.sin_slope()[k], s.cos_slope()[k], sun);
            shade[k] = to_output(at_most_one(at_least_zero(lit)), normalized);
        }
        for (std::size_t k = 0; k < n; ++k) out[s.col(k)] = shade[k];
    });
}

core::Raster<double> multidirectional_hillshade(const core::Raster<double>& dem, const MultiHillshadeParams& params) {
    const Sun sun = make_sun(dem, params.altitude, params.cell_scale);
    const bool normalized = params.normalized;
    return core::map_rows(dem, kShadow, [&](std::size_t r, std::span<double> out) {
        SurfaceRow s = surfaces_of_row(dem, r, sun.denominator);
        const std::size_t n = s.size();
        const auto cos_delta = core::thread_scratch<struct CosDelta, double>(n);
        const auto side = core::thread_scratch<struct Side, double>(n);
        const auto weighted = core::thread_scratch<struct Weighted, double>(n);
        const auto weights = core::thread_scratch<struct Weights, double>(n);
        std::fill(weighted.begin(), weighted.end(), 0.0);
        std::fill(weights.begin(), weights.end(), 0.0);
        // Light by light, so that each cell still adds its six terms in order.
        for (const double light : kSixLights) {
            for (std::size_t k = 0; k < n; ++k) {
                cos_delta[k] = light - s.orientation()[k];
                side[k] = cos_delta[k] + kHalfPi;
            }
            core::cos_each(cos_delta, cos_delta);
            // 1 + sin^2(delta), written as the cosine a quarter turn on.
            core::cos_each(side, side);
            for (std::size_t k = 0; k < n; ++k) {
                const double lit = at_least_zero(illumination(cos_delta[k], s.sin_slope()[k], s.cos_slope()[k], sun));
                const double weight = side[k] * side[k] + 1.0;
                weighted[k] += weight * lit;
                weights[k] += weight;
            }
        }
        for (std::size_t k = 0; k < n; ++k) {
            const double v = weights[k] > 0.0 ? weighted[k] / weights[k] : 0.0;
            weighted[k] = to_output(at_most_one(v), normalized);
        }
        for (std::size_t k = 0; k < n; ++k) out[s.col(k)] = weighted[k];
    });
}

}  // namespace velmora::terrain
