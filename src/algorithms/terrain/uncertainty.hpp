// Uncertainty of terrain derivatives: the standard deviation that an error in
// the elevations induces in slope, aspect and the three curvatures of each
// cell, by first-order propagation through the nine elevations of its 3x3
// window (independent errors of equal variance).
#pragma once

#include "algorithms/terrain/curvature.hpp"
#include "core/raster.hpp"

namespace velmora::terrain {

struct UncertaintyResult {
    core::Raster<double> slope_rmse;              // radians
    core::Raster<double> aspect_rmse;             // radians
    core::Raster<double> general_curvature_rmse;  // curvature units
    core::Raster<double> profile_curvature_rmse;
    core::Raster<double> plan_curvature_rmse;
};

// The five rasters for elevations with root-mean-square error `dem_rmse`,
// from the Evans-Young derivatives at the DEM's cell size. Cells on the
// one-cell frame and cells whose window holds a NaN are NaN in all five (the
// nodata value is not consulted); on ground too flat for a slope direction
// (p^2 + q^2 < 1e-30) the aspect is NaN and the slope takes the value of a
// horizontal plane. Fails with "DEM RMSE must be > 0" when dem_rmse <= 0 (a
// NaN error is not refused and makes every value NaN).
core::Result<UncertaintyResult> uncertainty(const core::Raster<double>& dem, double dem_rmse);

// The same slope_rmse alone, without computing the other four.
core::Result<core::Raster<double>> slope_uncertainty(const core::Raster<double>& dem, double dem_rmse);

// The standard deviation of the General, Profile or Plan curvature (full
// forms) of a cell with derivatives p, q, r, s, t on a grid of spacing h,
// for elevation errors of the given variance. Profile and plan curvature have
// no direction on ground with p^2 + q^2 < 1e-20 and give 0 there.
double curvature_uncertainty_generic(CurvatureType ctype, double p, double q, double r, double s, double t, double h,
                                     double variance);

}  // namespace velmora::terrain
