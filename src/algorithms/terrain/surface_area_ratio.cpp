#include "algorithms/terrain/surface_area_ratio.hpp"

#include <array>
#include <cmath>

#include "core/window.hpp"

namespace velmora::terrain {

using core::kNaN;

namespace {

// Below this map area the ratio is undefined.
constexpr double kMinPlanarArea = 1e-20;

// The eight neighbours in cyclic order E, SE, S, SW, W, NW, N, NE as
// (row offset, column offset); triangle k joins neighbours k and k + 1.
constexpr std::array<std::array<int, 2>, 8> kRing{{{0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}, {-1, -1}, {-1, 0}, {-1, 1}}};

std::array<double, 8> ring_values(const core::Window3& w) noexcept { return {w.f, w.i, w.h, w.g, w.d, w.a, w.b, w.c}; }

}  // namespace

core::Result<core::Raster<double>> surface_area_ratio(const core::Raster<double>& dem, std::uint64_t radius) {
    if (radius == 0) return std::unexpected(core::Error::other("SAR radius must be >= 1"));
    if (radius >= 2)
        return std::unexpected(core::Error::other("Currently only radius=1 (3x3 window) is supported for SAR"));

    // Horizontal legs of the edge vectors from the centre, x east and y north.
    const double sx = std::abs(dem.transform().pixel_width);
    const double sy = std::abs(dem.transform().pixel_height);
    std::array<double, 8> east{}, north{};
    for (std::size_t k = 0; k < 8; ++k) {
        east[k] = static_cast<double>(kRing[k][1]) * sx;
        north[k] = static_cast<double>(-kRing[k][0]) * sy;
    }

    return core::map_window3(dem, kNaN, [&](const core::Window3& w) {
        const std::array<double, 8> z = ring_values(w);
        // Neighbours equal to the nodata value are missing too (NaN ones never
        // reach this point).
        if (dem.nodata())
            for (double v : z)
                if (dem.is_nodata(v)) return kNaN;
        double planar = 0.0, surface = 0.0;
        for (std::size_t k = 0; k < 8; ++k) {
            const std::size_t m = (k + 1) % 8;
            const double ux = east[k], uy = north[k], uz = z[k] - w.e;
            const double vx = east[m], vy = north[m], vz = z[m] - w.e;
            const double wx = uy * vz - vy * uz;
            const double wy = vx * uz - ux * vz;
            const double wz = ux * vy - vx * uy;
            planar += std::sqrt(wz * wz) * 0.5;
            surface += std::sqrt((wy * wy + wx * wx) + wz * wz) * 0.5;
        }
        return planar > kMinPlanarArea ? surface / planar : kNaN;
    });
}

}  // namespace velmora::terrain
