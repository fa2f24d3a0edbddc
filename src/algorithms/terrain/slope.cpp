#include "algorithms/terrain/slope.hpp"

#include <cmath>
#include <limits>

#include "core/fastmath.hpp"
#include "core/window.hpp"

namespace velmora::terrain {

namespace {
constexpr double kDegreesPerRadian = 57.29577951308232;
}

core::Raster<double> slope(const core::Raster<double>& dem, const SlopeParams& params) {
    // pixel_height is not read: both gradients share the x cell size.
    const double denom = (dem.cell_size() * params.cell_scale) * 8.0;
    const SlopeUnits units = params.units;
    // Cells first hold the gradient magnitude; the arctangent and the unit
    // conversion then run over whole rows (NaN cells stay NaN throughout).
    const auto gradient = [=](const core::Window3& w) {
        const double p = core::horn_gx(w) / denom;
        const double q = core::horn_gy(w) / denom;
        return std::sqrt(p * p + q * q);
    };
    const auto to_units = [=](std::span<double> row) {
        core::atan_each(row, row);
        for (double& s : row) {
            switch (units) {
                case SlopeUnits::Degrees: s = s * kDegreesPerRadian; break;
                // The tangent of the angle, not the gradient itself, is scaled.
                case SlopeUnits::Percent: s = std::tan(s) * 100.0; break;
                case SlopeUnits::Radians: break;
            }
        }
    };
    return core::map_window3(dem, std::numeric_limits<double>::quiet_NaN(), gradient, to_units);
}

}  // namespace velmora::terrain
