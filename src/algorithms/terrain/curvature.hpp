// Curvature: general, profile or plan curvature of the quadratic surface
// fitted to each 3x3 window.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/quadratic_fit.hpp"
#include "core/raster.hpp"

namespace velmora::terrain {

enum class CurvatureType : std::uint8_t {
    General = 0,  // mean curvature
    Profile = 1,  // along the direction of steepest slope
    Plan = 2,     // tangential (horizontal) curvature
};

enum class DerivativeMethod : std::uint8_t {
    EvansYoung = 0,         // also every code other than 1
    ZevenbergenThorne = 1,
};

struct CurvatureParams {
    // Multiplies the cell size to give the grid spacing.
    double cell_scale = 1.0;
    CurvatureType ctype = CurvatureType::General;
    DerivativeMethod method = DerivativeMethod::EvansYoung;
    // Drop the (1 + p^2 + q^2) terms of the full forms.
    bool simplified = false;
};

// The full profile and plan curvatures of a fitted surface whose squared
// gradient g = p^2 + q^2 is large enough for the slope to have a direction
// (the caller decides how large); positive on convex ground.
inline double profile_curvature_full(const core::SurfaceDerivatives& d, double g) noexcept {
    const double two_pqs = ((d.p + d.p) * d.q) * d.s;
    return -(d.q * d.q * d.t + (two_pqs + d.p * d.p * d.r)) / ((g * (1.0 + g)) * std::sqrt(1.0 + g));
}
inline double plan_curvature_full(const core::SurfaceDerivatives& d, double g) noexcept {
    const double two_pqs = ((d.p + d.p) * d.q) * d.s;
    return -(d.p * d.p * d.t + (d.q * d.q * d.r - two_pqs)) / (g * std::sqrt(1.0 + g));
}

// Curvature of every interior cell whose window holds no NaN (and whose centre
// is not nodata), positive on convex and negative on concave ground; border
// and missing cells are NaN, the output's nodata. Profile and plan curvature
// are 0.0 where the surface is flat (p^2 + q^2 < 1e-20). Never fails.
core::Raster<double> curvature(const core::Raster<double>& dem, const CurvatureParams& params);

}  // namespace velmora::terrain
