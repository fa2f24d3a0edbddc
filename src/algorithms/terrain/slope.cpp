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
    return core::map_rows(dem, kNaN, [&](std::size_t r, std::span<double> out) {
        // Cells first hold the gradient magnitude; the arctangent and the
        // unit conversion then run over the whole row (NaN cells stay NaN).
        core::for_each_window(dem, r, [&](std::size_t col, const core::Window3& w) {
            const double p = core::horn_gx(w) / denom;
            const double q = core::horn_gy(w) / denom;
            out[col] = std::sqrt(p * p + q * q);
        });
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
