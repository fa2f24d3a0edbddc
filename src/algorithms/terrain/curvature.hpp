// Curvature: general, profile or plan curvature of the quadratic surface
// fitted to each 3x3 window.
#pragma once

#include <cstdint>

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

// Curvature of every interior cell whose window holds no NaN (and whose centre
// is not nodata), positive on convex and negative on concave ground; border
// and missing cells are NaN, the output's nodata. Profile and plan curvature
// are 0.0 where the surface is flat (p^2 + q^2 < 1e-20). Never fails.
core::Raster<double> curvature(const core::Raster<double>& dem, const CurvatureParams& params);

}  // namespace velmora::terrain
