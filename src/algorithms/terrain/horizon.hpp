// Horizon scanning: from every cell, straight lines outward over the DEM and
// the steepest elevation angle found on each, summarised four ways (one
// horizon angle, sky view factor, openness, wind exposure).
#pragma once

#include <cstdint>
#include <optional>

#include "core/raster.hpp"

namespace velmora::terrain {

// The most directions one call may scan. Each direction is a line per cell
// and every one of them changes the result, so a larger count cannot be cut
// down; it is refused with an InvalidParameter error instead.
inline constexpr std::uint64_t kMaxHorizonDirections = 65536;

struct WindExposureParams {
    // Degrees clockwise from north; when present, only the azimuths within
    // `sector` degrees of it are scanned.
    std::optional<double> wind_direction;
    // Steps along each line.
    std::uint64_t radius = 30;
    // Equally spaced azimuths, the first one north.
    std::uint64_t directions = 8;
    // Degrees: the largest angular difference from wind_direction.
    double sector = 45.0;
};

// Common to the four: a line from cell (r, c) visits, at step k, the cell
// nearest to (r + k * dr, c + k * dc) (halves away from zero) and stops at
// the first visited cell that is off the grid or NaN. Each visited cell gives
// the angle atan(rise / d), d being the horizontal length of the fractional
// offset (k * dr, k * dc) times the DEM's cell size; steps with d below
// machine epsilon are skipped. NaN cells of the DEM are NaN in the output,
// whose nodata is NaN. Step counts larger than any line on the grid can use
// change nothing and cost nothing.

// The horizon angle (radians, never negative) toward `azimuth` (radians
// clockwise from north) within max_distance steps. A non-finite azimuth
// leaves every line off the grid, so every angle is 0. Fails with an
// Algorithm error for max_distance 0.
core::Result<core::Raster<double>> horizon_angle_map(const core::Raster<double>& dem, std::uint64_t max_distance,
                                                     double azimuth);

// The share of the sky left open, 1 - mean of sin^2(horizon angle), over
// `directions` equally spaced lines of `radius` steps (the first toward
// increasing rows, then toward increasing columns). Fails with an Algorithm
// error when either count is 0, and with InvalidParameter above
// kMaxHorizonDirections directions.
core::Result<core::Raster<double>> sky_view_factor(const core::Raster<double>& dem, std::uint64_t radius,
                                                   std::uint64_t directions);

// The mean over the same lines of 90 degrees minus the horizon angle, from
// the steepest rise (positive) or the steepest drop (negative), in degrees.
// Fails as sky_view_factor does.
core::Result<core::Raster<double>> compute_openness(const core::Raster<double>& dem, std::uint64_t radius,
                                                    std::uint64_t directions, bool positive);

// The sum over the selected compass azimuths of the steepest angle in
// degrees, which may be negative; a line that evaluated no step adds
// nothing. Fails with an Algorithm error for radius 0 or when no azimuth is
// selected, and with InvalidParameter above kMaxHorizonDirections
// directions.
core::Result<core::Raster<double>> wind_exposure(const core::Raster<double>& dem, const WindExposureParams& params);

}  // namespace velmora::terrain
