// Accumulation zones: four classes of terrain from the signs of its plan and
// profile curvature, from where flow gathers to where it spreads.
#pragma once

#include "core/raster.hpp"

namespace velmora::terrain {

// Class codes as f64, from the full Evans-Young plan curvature kp and profile
// curvature kv (positive = convex) at the DEM's cell size:
//   1  kp < 0,  kv < 0   concave both ways: accumulation
//   2  kp < 0,  kv >= 0
//   3  kp >= 0, kv < 0
//   4  kp >= 0, kv >= 0  convex or straight both ways: dispersion
// A zero of either sign counts as >= 0. Cells where either curvature is NaN
// (the one-cell frame, windows holding NaN) are NaN, the output's nodata.
// Never fails.
core::Raster<double> accumulation_zones(const core::Raster<double>& dem);

}  // namespace velmora::terrain
