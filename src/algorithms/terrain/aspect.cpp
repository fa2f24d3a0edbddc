#include "algorithms/terrain/aspect.hpp"

#include <cmath>
#include <cstddef>
#include <span>

#include "core/angles.hpp"
#include "core/fastmath.hpp"
#include "core/window.hpp"

namespace velmora::terrain {

using core::kDegreesPerRadian;

namespace {

constexpr double kFlatSum = 1e-10;

// Compass class of an angle in degrees; -0.0 counts as north.
double compass_class(double degrees) {
    if (degrees < 22.5 || degrees >= 337.5) return 1.0;
    if (degrees < 67.5) return 2.0;
    if (degrees < 112.5) return 3.0;
    if (degrees < 157.5) return 4.0;
    if (degrees < 202.5) return 5.0;
    if (degrees < 247.5) return 6.0;
    if (degrees < 292.5) return 7.0;
    return 8.0;
}

}  // namespace

core::Raster<double> aspect(const core::Raster<double>& dem, AspectOutput output) {
    const std::size_t cols = dem.cols();
    return core::map_rows(dem, kNoAspect, [&](std::size_t r, std::span<double> out) {
        // Gather the cells that have an aspect with their atan2 arguments,
        // take every arctangent of the row at once, then convert.
        const auto y = core::thread_scratch<struct AtanY, double>(cols);
        const auto x = core::thread_scratch<struct AtanX, double>(cols);
        const auto at = core::thread_scratch<struct Column, std::size_t>(cols);
        std::size_t n = 0;
        core::for_each_window(dem, r, [&](std::size_t col, const core::Window3& w) {
            const double gx = core::horn_gx(w);
            const double gy = core::horn_gy(w);
            // The raw sums are compared, in elevation units, whatever the cell size.
            if (std::abs(gx) < kFlatSum && std::abs(gy) < kFlatSum) return;
            y[n] = -gx;
            x[n] = gy;
            at[n++] = col;
        });
        const std::span<double> theta(y.data(), n);
        core::atan2_each(theta, std::span<const double>(x.data(), n), theta);
        for (std::size_t k = 0; k < n; ++k) {
            // A slope falling towards the north (ground rising to the south)
            // has angle 0; the angle grows clockwise. atan2 may give -0.0
            // there, which is not negative and stays -0.0.
            const double radians = core::full_turn(theta[k]);
            switch (output) {
                case AspectOutput::Degrees: out[at[k]] = radians * kDegreesPerRadian; break;
                case AspectOutput::Compass: out[at[k]] = compass_class(radians * kDegreesPerRadian); break;
                case AspectOutput::Radians: out[at[k]] = radians; break;
            }
        }
    });
}

}  // namespace velmora::terrain
