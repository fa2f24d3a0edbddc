// Aspect: the compass direction a slope faces (its direction of steepest
// descent), from the Horn sums of the 3x3 window.
#pragma once

#include <cstdint>

#include "core/raster.hpp"

namespace velmora::terrain {

enum class AspectOutput : std::uint8_t {
    Degrees = 0,  // [0, 360), clockwise from north
    Radians = 1,  // [0, 2 pi)
    Compass = 2,  // eight classes: 1 = N, 2 = NE, ... 8 = NW
};

// Marks cells without an aspect (border, missing or flat); also the output's
// nodata value.
inline constexpr double kNoAspect = -1.0;

// Aspect of every interior cell whose window holds no NaN (and whose centre
// is not nodata) and whose Horn sums are not both below 1e-10 in magnitude;
// every other cell is kNoAspect. The cell size plays no part. Never fails.
core::Raster<double> aspect(const core::Raster<double>& dem, AspectOutput output);

}  // namespace velmora::terrain
