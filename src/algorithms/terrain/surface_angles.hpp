// The two angles of a surface that shading and normal vectors start from:
// its slope and the direction it rises towards, from the east (x) and south
// (y) derivatives of the 3x3 window, in whatever scale the caller uses.
#pragma once

#include <cmath>

#include "core/window.hpp"

namespace velmora::terrain {

struct SurfaceAngles {
    double slope;        // atan of the gradient magnitude, radians
    double orientation;  // atan2(-dy, -dx) in [0, 2 pi); 0 where flat
};

// Both derivatives below `flat` in magnitude count as flat.
inline SurfaceAngles surface_angles(double dx, double dy, double flat) {
    const double slope = std::atan(std::sqrt(dy * dy + dx * dx));
    if (std::abs(dx) < flat && std::abs(dy) < flat) return {slope, 0.0};
    return {slope, core::atan2_full_turn(-dy, -dx)};
}

}  // namespace velmora::terrain
