#include "algorithms/terrain/hillshade.hpp"

#include <array>
#include <cmath>

#include "algorithms/terrain/surface_angles.hpp"
#include "core/window.hpp"

namespace velmora::terrain {

namespace {

constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kFlatDerivative = 1e-10;
constexpr double kShadow = 0.0;

// The six lights of the multidirectional shade, as mathematical angles
// (counter-clockwise from east) of azimuths 0, 60, ..., 300: (450 - az) deg.
constexpr std::array<double, 6> kSixLights = {7.853981633974483,  6.806784082777885,  5.759586531581287,
                                              4.71238898038469,   3.6651914291880923, 2.6179938779914944};

// What every light needs from a cell: sin and cos of the slope angle and the
// orientation of the surface, measured from east towards south (the mirror
// image of the compass aspect across the east-west axis).
struct Surface {
    double sin_slope;
    double cos_slope;
    double orientation;
};

// The lighting constants shared by every cell of a call.
struct Sun {
    double sin_zenith;
    double cos_zenith;
    double denominator;  // 8 x scaled cell size of the Horn derivatives
};

Sun make_sun(const core::Raster<double>& dem, double altitude, double cell_scale) {
    const double zenith = (90.0 - altitude) * kRadiansPerDegree;
    return {std::sin(zenith), std::cos(zenith), (dem.cell_size() * cell_scale) * 8.0};
}

Surface surface_at(const core::Window3& w, double denominator) {
    // Flat cells are tested on the scaled derivatives.
    const SurfaceAngles angles =
        surface_angles(core::horn_gx(w) / denominator, core::horn_gy(w) / denominator, kFlatDerivative);
    return {std::sin(angles.slope), std::cos(angles.slope), angles.orientation};
}

// Cosine of the angle between the surface normal and a light whose direction
// differs from the surface orientation by `delta` radians; negative when the
// cell faces away from the light.
double illumination(const Surface& s, const Sun& sun, double delta) {
    return std::cos(delta) * (s.sin_slope * sun.sin_zenith) + s.cos_slope * sun.cos_zenith;
}

// 255 v lies in [0, 255] here, so rounding halves away from zero is the
// truncation plus one when the remainder (exact in this range) is at least
// one half: the same result as std::round without a library call per cell.
double to_output(double v, bool normalized) {
    if (normalized) return v;
    const double x = 255.0 * v;
    const double whole = static_cast<double>(static_cast<int>(x));
    return x - whole >= 0.5 ? whole + 1.0 : whole;
}

}  // namespace

core::Raster<double> hillshade(const core::Raster<double>& dem, const HillshadeParams& params) {
    const double light = ((360.0 - params.azimuth) + 90.0) * kRadiansPerDegree;
    const Sun sun = make_sun(dem, params.altitude, params.cell_scale);
    const bool normalized = params.normalized;
    return core::map_window3(dem, kShadow, [=](const core::Window3& w) {
        const Surface s = surface_at(w, sun.denominator);
        // The clamps (here and in the six-light shade) are fmax/fmin, which
        // keep the number when the other operand is NaN: a cell whose geometry
        // is undefined (infinite elevations in its window) reads as shadow.
        const double v = std::fmin(std::fmax(illumination(s, sun, light - s.orientation), 0.0), 1.0);
        return to_output(v, normalized);
    });
}

core::Raster<double> multidirectional_hillshade(const core::Raster<double>& dem, const MultiHillshadeParams& params) {
    const Sun sun = make_sun(dem, params.altitude, params.cell_scale);
    const bool normalized = params.normalized;
    return core::map_window3(dem, kShadow, [=](const core::Window3& w) {
        const Surface s = surface_at(w, sun.denominator);
        double weighted = 0.0, weights = 0.0;
        for (const double light : kSixLights) {
            const double delta = light - s.orientation;
            const double lit = std::fmax(illumination(s, sun, delta), 0.0);
            // 1 + sin^2(delta), written as the cosine a quarter turn on.
            const double side = std::cos(delta + kHalfPi);
            const double weight = side * side + 1.0;
            weighted += weight * lit;
            weights += weight;
        }
        const double v = weights > 0.0 ? weighted / weights : 0.0;
        return to_output(std::fmin(v, 1.0), normalized);
    });
}

}  // namespace velmora::terrain
