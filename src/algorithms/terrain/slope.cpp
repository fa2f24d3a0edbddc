#include "algorithms/terrain/slope.hpp"

#include <cmath>

#include "core/angles.hpp"
#include "core/fastmath.hpp"
#include "core/window.hpp"

namespace velmora::terrain {

using core::kNaN;
using core::kDegreesPerRadian;

core::Raster<double> slope(const core::Raster<double>& dem, const SlopeParams& params) {
    // pixel_height is not read: both gradients share the x cell size.
    const double denom = (dem.cell_size() * params.cell_scale) * 8.0;
    const SlopeUnits units = params.units;
    const auto gradient = [denom](const core::Window3& w) {
        const double p = core::horn_gx(w) / denom;
        const double q = core::horn_gy(w) / denom;
        return std::sqrt(p * p + q * q);
    };
    const core::WindowsSideBySide gradients(dem, kNaN, gradient);
    return core::map_rows(dem, kNaN, [&](std::size_t r, std::span<double> out) {
        // Cells first hold the gradient magnitude, the cells of the row side
        // by side; the arctangent and the unit conversion then run over the
        // whole row (NaN cells stay NaN).
        gradients(r, out);
        core::atan_each(out, out);
        for (double& s : out) {
            switch (units) {
                case SlopeUnits::Degrees: s = s * kDegreesPerRadian; break;
                // The tangent of the angle, not the gradient itself, is scaled.
                case SlopeUnits::Percent: s = std::tan(s) * 100.0; break;
                case SlopeUnits::Radians: break;
            }
        }
    });
}

}  // namespace velmora::terrain
