// Spectral indices: per-cell arithmetic on co-registered image bands.
//
// Every index reads the same cell of each of its bands and writes one value;
// there is no neighbourhood. The bands must all have the first band's shape.
// A cell is NaN where any of its band values is missing (NaN, or within
// kNodataTolerance of that band's nodata value) and where the index's
// denominator guard trips; every other cell gets the formula, evaluated in
// the order its parentheses give (no fused multiply-adds), with infinities
// propagating by IEEE arithmetic and no clamping. The output carries the
// first band's transform and crs, with nodata NaN.
#pragma once

#include "core/raster.hpp"

namespace velmora::imagery {

// Denominators of smaller magnitude than this give NaN instead of a huge or
// infinite quotient. A denominator of exactly this magnitude is used.
inline constexpr double kDenominatorGuard = 1e-10;

// Coefficients of the enhanced vegetation index.
struct EviParams {
    double g = 2.5;   // gain
    double c1 = 6.0;  // red coefficient of the aerosol resistance term
    double c2 = 7.5;  // blue coefficient of the aerosol resistance term
    double l = 1.0;   // canopy background adjustment
};

// (a - b) / (a + b); NaN where |a + b| < 1e-10.
core::Result<core::Raster<double>> normalized_difference(const core::Raster<double>& a,
                                                         const core::Raster<double>& b);

// Soil-adjusted vegetation index:
// (l_factor + 1.0) * ((nir - red) / ((nir + red) + l_factor));
// NaN where |(nir + red) + l_factor| < 1e-10.
core::Result<core::Raster<double>> savi(const core::Raster<double>& nir, const core::Raster<double>& red,
                                        double l_factor);

// Enhanced vegetation index:
// ((nir - red) * g) / ((((c1 * red) + nir) - (blue * c2)) + l);
// NaN where the denominator's magnitude is below 1e-10.
core::Result<core::Raster<double>> evi(const core::Raster<double>& nir, const core::Raster<double>& red,
                                       const core::Raster<double>& blue, const EviParams& params);

// Two-band enhanced vegetation index:
// ((nir - red) * 2.5) / (((red * 2.4) + nir) + 1.0);
// NaN where the denominator's magnitude is below 1e-10.
core::Result<core::Raster<double>> evi2(const core::Raster<double>& nir, const core::Raster<double>& red);

// Modified soil-adjusted vegetation index:
// (t - sqrt(t * t + (nir - red) * (-8.0))) * 0.5 with t = (nir + nir) + 1.0;
// NaN where the square root's argument is negative (an argument of 0 gives
// t * 0.5).
core::Result<core::Raster<double>> msavi(const core::Raster<double>& nir, const core::Raster<double>& red);

// Bare soil index: (s1 - s2) / (s1 + s2) with s1 = b1 + b2, s2 = b3 + b4;
// NaN where |s1 + s2| < 1e-10.
core::Result<core::Raster<double>> bsi(const core::Raster<double>& b1, const core::Raster<double>& b2,
                                       const core::Raster<double>& b3, const core::Raster<double>& b4);

// Red-edge chlorophyll index: nir / red_edge + (-1.0);
// NaN where |red_edge| < 1e-10.
core::Result<core::Raster<double>> reci(const core::Raster<double>& nir, const core::Raster<double>& red_edge);

}  // namespace velmora::imagery
