#include "algorithms/terrain/horizon.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/angles.hpp"
#include "core/fastmath.hpp"
#include "core/numeric.hpp"
#include "core/window.hpp"

namespace velmora::terrain {

using core::kNaN;

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// A line's steps shorter than this (machine epsilon) give no angle.
constexpr double kShortest = 2.220446049250313e-16;

// The unit step of a line in (row, column) space.
struct Ray {
    double dr;
    double dc;
};

// Which elevation difference a line climbs: toward higher ground for the
// horizon, toward lower ground for negative openness.
enum class Sight { Up, Down };

// What every line of a call shares.
struct Scan {
    const core::Raster<double>& dem;
    std::uint64_t steps;  // at most what a line on this grid can use
    Sight sight;
    double start;  // the running maximum's start: 0, or -inf when a line may add nothing
};

// A line leaves the grid within rows + cols + 2 steps whatever its
// direction: |dr| + |dc| is 1 or more for a unit step, so by then the
// offset along rows or columns exceeds the grid's extent by more than half a
// cell. Every step after the first one off the grid is never looked at, so
// the larger count changes nothing.
std::uint64_t reachable_steps(const core::Raster<double>& dem, std::uint64_t steps) {
    return std::min<std::uint64_t>(steps, dem.rows() + dem.cols() + 2);
}

// The steepest elevation angle (radians) from cell (r, c), elevation z0,
// along `ray`, or scan.start when no step gives a larger one: one arctangent
// per step, in the order of the steps.
double steepest_angle(const Scan& scan, std::size_t r, std::size_t c, double z0, Ray ray) {
    const core::Raster<double>& dem = scan.dem;
    const double cell_size = dem.cell_size();
    const double row = static_cast<double>(r), col = static_cast<double>(c);
    double best = scan.start;
    for (std::uint64_t k = 1; k <= scan.steps; ++k) {
        const double along = static_cast<double>(k);
        const double offset_r = ray.dr * along, offset_c = ray.dc * along;
        const auto visited_r = core::index_within(offset_r + row, dem.rows());
        const auto visited_c = core::index_within(offset_c + col, dem.cols());
        if (!visited_r || !visited_c) break;
        const double z = dem(*visited_r, *visited_c);
        if (std::isnan(z)) break;
        const double d = std::sqrt(offset_r * offset_r + offset_c * offset_c) * cell_size;
        if (d < kShortest) continue;
        const double rise = scan.sight == Sight::Up ? z - z0 : z0 - z;
        // A NaN angle (from infinite elevations) never replaces the maximum.
        const double angle = std::atan(rise / d);
        if (angle > best) best = angle;
    }
    return best;
}

// The steepest angle along `ray` of every cell of row r whose elevation is
// not NaN; NaN cells get 0.
void steepest_angles(const Scan& scan, std::size_t r, Ray ray, std::span<double> angles) {
    const double* z = scan.dem.row(r);
    for (std::size_t c = 0; c < angles.size(); ++c)
        angles[c] = std::isnan(z[c]) ? 0.0 : steepest_angle(scan, r, c, z[c], ray);
}

// Scans every ray from every cell, row by row in parallel. For each row,
// fold(i, angles, acc) adds the steepest angles along ray i (in ray order)
// to the row's accumulators, which start at 0; finish(acc) turns an
// accumulator into the cell's value. NaN cells are NaN.
template <class Fold, class Finish>
core::Raster<double> scan_rows(const Scan& scan, std::span<const Ray> rays, Fold&& fold, Finish&& finish) {
    const std::size_t cols = scan.dem.cols();
    return core::map_rows(scan.dem, kNaN, [&](std::size_t r, std::span<double> out) {
        std::vector<double> angles(cols), acc(cols, 0.0);
        for (std::size_t i = 0; i < rays.size(); ++i) {
            steepest_angles(scan, r, rays[i], angles);
            fold(i, std::span<const double>(angles), std::span<double>(acc));
        }
        const double* z = scan.dem.row(r);
        for (std::size_t c = 0; c < cols; ++c)
            if (!std::isnan(z[c])) out[c] = finish(acc[c]);
    });
}

core::Result<void> check_direction_count(std::uint64_t directions) {
    if (directions > kMaxHorizonDirections)
        return std::unexpected(core::Error::invalid_parameter(
            "directions", std::to_string(directions),
            "at most " + std::to_string(kMaxHorizonDirections) + " directions are supported"));
    return {};
}

// The n equally spaced directions, angle (k * 2 pi) / n from increasing rows
// toward increasing columns.
std::vector<Ray> direction_table(std::uint64_t n) {
    std::vector<Ray> rays(n);
    for (std::uint64_t k = 0; k < n; ++k) {
        const double theta = (static_cast<double>(k) * core::kTwoPi) / static_cast<double>(n);
        rays[k] = {std::cos(theta), std::sin(theta)};
    }
    return rays;
}

// A compass azimuth in radians: north is toward row 0, east toward
// increasing columns.
Ray compass_step(double azimuth) { return {-std::cos(azimuth), std::sin(azimuth)}; }

core::Result<void> check_radius_and_directions(std::uint64_t radius, std::uint64_t directions) {
    if (radius == 0 || directions == 0)
        return std::unexpected(core::Error::algorithm("Radius and directions must be > 0"));
    return check_direction_count(directions);
}

}  // namespace

core::Result<core::Raster<double>> horizon_angle_map(const core::Raster<double>& dem, std::uint64_t max_distance,
                                                     double azimuth) {
    if (max_distance == 0) return std::unexpected(core::Error::algorithm("Radius must be > 0"));
    const Scan scan{dem, reachable_steps(dem, max_distance), Sight::Up, 0.0};
    // A non-finite azimuth makes the step NaN: its first position is off the
    // grid, so the line stops at once and the angle stays 0.
    const Ray ray = compass_step(azimuth);
    return scan_rows(
        scan, std::span<const Ray>(&ray, 1),
        [](std::size_t, std::span<const double> angles, std::span<double> acc) {
            std::copy(angles.begin(), angles.end(), acc.begin());
        },
        [](double angle) { return angle; });
}

core::Result<core::Raster<double>> sky_view_factor(const core::Raster<double>& dem, std::uint64_t radius,
                                                   std::uint64_t directions) {
    if (auto valid = check_radius_and_directions(radius, directions); !valid) return std::unexpected(valid.error());
    const std::vector<Ray> rays = direction_table(directions);
    const Scan scan{dem, reachable_steps(dem, radius), Sight::Up, 0.0};
    const double n = static_cast<double>(directions);
    return scan_rows(
        scan, rays,
        [](std::size_t, std::span<const double> angles, std::span<double> acc) {
            // The angles start at 0, so they are never negative here.
            std::vector<double> sines(angles.size());
            core::sin_each(angles, sines);
            for (std::size_t c = 0; c < acc.size(); ++c) acc[c] += sines[c] * sines[c];
        },
        [n](double sum) { return 1.0 - sum / n; });
}

core::Result<core::Raster<double>> compute_openness(const core::Raster<double>& dem, std::uint64_t radius,
                                                    std::uint64_t directions, bool positive) {
    if (auto valid = check_radius_and_directions(radius, directions); !valid) return std::unexpected(valid.error());
    const std::vector<Ray> rays = direction_table(directions);
    const Scan scan{dem, reachable_steps(dem, radius), positive ? Sight::Up : Sight::Down, 0.0};
    const double n = static_cast<double>(directions);
    return scan_rows(
        scan, rays,
        [](std::size_t, std::span<const double> angles, std::span<double> acc) {
            // Each direction's term is in degrees before it is added.
            for (std::size_t c = 0; c < acc.size(); ++c)
                acc[c] += (core::kHalfPi - angles[c]) * core::kDegreesPerRadian;
        },
        [n](double sum) { return sum / n; });
}

core::Result<core::Raster<double>> wind_exposure(const core::Raster<double>& dem, const WindExposureParams& params) {
    if (params.radius == 0) return std::unexpected(core::Error::algorithm("Radius must be > 0"));
    if (auto valid = check_direction_count(params.directions); !valid) return std::unexpected(valid.error());
    std::vector<Ray> rays;
    for (std::uint64_t k = 0; k < params.directions; ++k) {
        const double azimuth = (static_cast<double>(k) * 360.0) / static_cast<double>(params.directions);
        if (params.wind_direction) {
            // The angular difference, folded to the shorter way round.
            const double apart = std::abs(azimuth - *params.wind_direction);
            const double folded = apart > 180.0 ? 360.0 - apart : apart;
            if (!(folded <= params.sector)) continue;
        }
        rays.push_back(compass_step(azimuth * core::kRadiansPerDegree));
    }
    if (rays.empty()) return std::unexpected(core::Error::algorithm("No directions selected for wind exposure"));
    const Scan scan{dem, reachable_steps(dem, params.radius), Sight::Up, -kInfinity};
    return scan_rows(
        scan, rays,
        [](std::size_t, std::span<const double> angles, std::span<double> acc) {
            // The maximum of the angles in degrees is the maximum in radians
            // converted: rounding a product keeps the order of its factors.
            // A line that evaluated no step adds nothing.
            for (std::size_t c = 0; c < acc.size(); ++c)
                if (angles[c] != -kInfinity) acc[c] += angles[c] * core::kDegreesPerRadian;
        },
        [](double sum) { return sum; });
}

}  // namespace velmora::terrain
