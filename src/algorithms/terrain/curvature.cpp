/*
 * Computes general, profile or plan curvature of each 3x3 window from the derivatives of a fitted
 * quadratic surface. curvature builds the grid spacing from the cell size times cell_scale. The
 * runtime type, the simplified flag and the derivative method each become a template argument, so
 * the per-window kernel curvature_of is specialised and inlined with no branch on them inside the
 * window loop. map_window3_side_by_side supplies the windows and the NaN fill.
 */
#include "algorithms/terrain/curvature.hpp"

#include <cmath>

#include "core/quadratic_fit.hpp"
#include "core/window.hpp"

namespace velmora::terrain {

namespace {

// Below this squared gradient the direction of the slope is undefined, so the
// directional curvatures are reported as 0.
constexpr double kFlatGradient2 = 1e-20;

template <CurvatureType Type, bool Simplified>
[[gnu::always_inline]] inline double curvature_of(const core::SurfaceDerivatives& d) noexcept {
    const double p = d.p, q = d.q, r = d.r, t = d.t, s = d.s;
    const double g = p * p + q * q;
    const double two_pqs = ((p + p) * q) * s;
    if constexpr (Type == CurvatureType::General) {
        // The simplified general form drops every gradient term, leaving -(r + t) / 2.
        if constexpr (Simplified) return -0.5 * (t + r);
        return -((1.0 + p * p) * t + ((1.0 + q * q) * r - two_pqs)) / ((2.0 * (1.0 + g)) * std::sqrt(1.0 + g));
    } else {
        // General curvature returns before this test and has no flat case. For profile and plan, a
        // squared gradient below 1e-20 gives 0: p = q = 1e-11 gives g = 2e-22, so the result is 0.
        if (g < kFlatGradient2) return 0.0;
        if constexpr (Type == CurvatureType::Profile) {
            if constexpr (Simplified) return -(q * q * t + (two_pqs + p * p * r)) / g;
            return profile_curvature_full(d, g);
        } else {
            if constexpr (Simplified) return -(p * p * t + (q * q * r - two_pqs)) / g;
            return plan_curvature_full(d, g);
        }
    }
}

// The curvature of every window, the cells of a row side by side.
template <CurvatureType Type, bool Simplified>
core::Raster<double> run(const core::Raster<double>& dem, const core::FitSpacing& k, DerivativeMethod method) {
    if (method == DerivativeMethod::ZevenbergenThorne)
        return core::map_window3_side_by_side(dem, core::kNaN, [k](const core::Window3& w) {
            return curvature_of<Type, Simplified>(core::zevenbergen_thorne(w, k));
        });
    return core::map_window3_side_by_side(dem, core::kNaN, [k](const core::Window3& w) {
        return curvature_of<Type, Simplified>(core::evans_young(w, k));
    });
}

template <CurvatureType Type>
core::Raster<double> run(const core::Raster<double>& dem, const core::FitSpacing& k, const CurvatureParams& params) {
    // The simplified flag is resolved here, once per raster, so the window loop never tests it.
    return params.simplified ? run<Type, true>(dem, k, params.method) : run<Type, false>(dem, k, params.method);
}

}  // namespace

core::Raster<double> curvature(const core::Raster<double>& dem, const CurvatureParams& params) {
    const core::FitSpacing k(dem.cell_size() * params.cell_scale);
    switch (params.ctype) {
        case CurvatureType::Profile: return run<CurvatureType::Profile>(dem, k, params);
        case CurvatureType::Plan: return run<CurvatureType::Plan>(dem, k, params);
        // General breaks out to the return after the switch, so any ctype value outside the three
        // named ones also gets general curvature.
        case CurvatureType::General: break;
    }
    return run<CurvatureType::General>(dem, k, params);
}

}  // namespace velmora::terrain
