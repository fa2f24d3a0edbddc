#include "algorithms/terrain/aspect.hpp"

#include <cmath>

#include "core/window.hpp"

namespace velmora::terrain {

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr double kFlatSum = 1e-10;

// Compass class of an angle in degrees; -0.0 counts as north.
double compass_class(double degrees) {
    if (degrees < 22.5 || degrees >= 337.5) return 1.0;
    if (degrees < 67.5) return 2.0;
    if (degrees < 112.5) return 3.0;
    if (degrees < 157.5) return 4.0;
    if (degrees < 202.5) return 5.0;
    if (degrees < 247.5) return 6.0;
    if (degrees < 292.5) return 7.0;
    return 8.0;
}

}  // namespace

core::Raster<double> aspect(const core::Raster<double>& dem, AspectOutput output) {
    return core::map_window3(dem, kNoAspect, [=](const core::Window3& w) {
        const double gx = core::horn_gx(w);
        const double gy = core::horn_gy(w);
        // The raw sums are compared, in elevation units, whatever the cell size.
        if (std::abs(gx) < kFlatSum && std::abs(gy) < kFlatSum) return kNoAspect;
        // A slope falling towards the north (ground rising to the south) has
        // angle 0; the angle grows clockwise. atan2 may return -0.0 there,
        // which is not negative and stays -0.0.
        const double theta = core::atan2_full_turn(-gx, gy);
        switch (output) {
            case AspectOutput::Degrees: return theta * kDegreesPerRadian;
            case AspectOutput::Compass: return compass_class(theta * kDegreesPerRadian);
            case AspectOutput::Radians: break;
        }
        return theta;
    });
}

}  // namespace velmora::terrain
