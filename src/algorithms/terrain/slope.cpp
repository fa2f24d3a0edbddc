#include "algorithms/terrain/slope.hpp"

#include <cmath>
#include <limits>

#include "core/window.hpp"

namespace velmora::terrain {

namespace {
constexpr double kDegreesPerRadian = 57.29577951308232;
}

core::Raster<double> slope(const core::Raster<double>& dem, const SlopeParams& params) {
    // pixel_height is not read: both gradients share the x cell size.
    const double denom = (dem.cell_size() * params.cell_scale) * 8.0;
    const SlopeUnits units = params.units;
    return core::map_window3(dem, std::numeric_limits<double>::quiet_NaN(), [=](const core::Window3& w) {
        const double p = core::horn_gx(w) / denom;
        const double q = core::horn_gy(w) / denom;
        const double s = std::atan(std::sqrt(p * p + q * q));
        switch (units) {
            case SlopeUnits::Degrees: return s * kDegreesPerRadian;
            // The tangent of the angle, not the gradient itself, is scaled.
            case SlopeUnits::Percent: return std::tan(s) * 100.0;
            case SlopeUnits::Radians: break;
        }
        return s;
    });
}

}  // namespace velmora::terrain
