// Hillshading: the brightness of each cell under a distant light, the cosine
// of the angle between the surface normal (from the Horn derivatives) and the
// light direction. One light, or six around the compass weighted so that
// slopes lit from the side count more.
#pragma once

#include "core/raster.hpp"

namespace velmora::terrain {

struct HillshadeParams {
    double azimuth = 315.0;   // light direction, degrees clockwise from north
    double altitude = 45.0;   // light elevation, degrees above the horizon
    double cell_scale = 1.0;  // multiplies the cell size in the derivatives
    bool normalized = false;  // true: raw value in [0, 1]; false: whole numbers 0..255
};

struct MultiHillshadeParams {
    double altitude = 45.0;
    double cell_scale = 1.0;
    bool normalized = false;
};

// Border cells, missing centres and windows holding NaN are 0.0, the same
// value as a fully shadowed cell and the output's nodata. Parameters are used
// as given. Never fails.
core::Raster<double> hillshade(const core::Raster<double>& dem, const HillshadeParams& params);

// The same, lit from azimuths 0, 60, 120, 180, 240 and 300 degrees at once.
core::Raster<double> multidirectional_hillshade(const core::Raster<double>& dem, const MultiHillshadeParams& params);

}  // namespace velmora::terrain
