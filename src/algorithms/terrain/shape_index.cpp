#include "algorithms/terrain/shape_index.hpp"

#include <cmath>
#include <cstddef>
#include <span>

#include "core/fastmath.hpp"
#include "core/quadratic_fit.hpp"
#include "core/window.hpp"

namespace velmora::terrain {

using core::kNaN;

namespace {

constexpr double kTwoOverPi = 0.6366197723675814;
// Principal curvatures closer than this are equal (an umbilic point).
constexpr double kUmbilic = 1e-20;

struct Principal {
    double k1, k2;  // k1 >= k2
};

// Principal curvatures of the central-difference Hessian alone: first
// derivatives take no part.
Principal principal_curvatures(const core::Window3& w, const core::FitSpacing& k) noexcept {
    const core::SurfaceDerivatives d = core::zevenbergen_thorne(w, k);
    const double mean = (d.r + d.t) * 0.5;
    const double half_diff = (d.r - d.t) * 0.5;
    const double radius = std::sqrt(d.s * d.s + half_diff * half_diff);
    return {mean + radius, mean - radius};
}

}  // namespace

core::Raster<double> shape_index(const core::Raster<double>& dem) {
    const core::FitSpacing k(dem.cell_size());
    const std::size_t cols = dem.cols();
    return core::map_rows(dem, kNaN, [&](std::size_t r, std::span<double> out) {
        // Umbilic cells are written at once; the others are gathered and
        // their arctangents taken for the whole row.
        const auto ratio = core::thread_scratch<struct Ratio, double>(cols);
        const auto at = core::thread_scratch<struct Column, std::size_t>(cols);
        std::size_t n = 0;
        core::for_each_window(dem, r, [&](std::size_t col, const core::Window3& w) {
            const auto [k1, k2] = principal_curvatures(w, k);
            if (std::abs(k1 - k2) < kUmbilic) {
                if (std::abs(k1) >= kUmbilic) out[col] = k1 > 0.0 ? 1.0 : -1.0;  // else planar: no shape
                return;
            }
            ratio[n] = (k1 + k2) / (k1 - k2);
            at[n++] = col;
        });
        const std::span<double> angle = ratio.first(n);
        core::atan_each(angle, angle);
        for (std::size_t i = 0; i < n; ++i) out[at[i]] = angle[i] * kTwoOverPi;
    });
}

core::Raster<double> curvedness(const core::Raster<double>& dem) {
    const core::FitSpacing k(dem.cell_size());
    return core::map_window3(dem, kNaN, [&k](const core::Window3& w) {
        const auto [k1, k2] = principal_curvatures(w, k);
        return std::sqrt((k2 * k2 + k1 * k1) * 0.5);
    });
}

}  // namespace velmora::terrain
