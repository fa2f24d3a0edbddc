// Inverse-distance-weighted gridding: each cell is the mean of the sample
// values weighted by 1 / d^p, with optional search limits (a radius, a
// number of nearest points), anisotropy and a power that adapts to the
// local point spacing. A point within the exact-hit tolerance of a cell
// centre gives the cell its value (the first such point in list order).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "algorithms/interpolation/points.hpp"

namespace velmora::interpolation {

struct Anisotropy {
    double angle = 0.0;  // radians
    double ratio = 1.0;  // applied only when 0 < ratio < 1
};

// The adaptive power: p = min(max_power, max(min_power, power x
// (local mean distance / reference)^gamma)), the local mean taken over the
// `neighbors` nearest candidates. Needs neighbors >= 1 and
// min_power <= max_power.
struct AdaptivePower {
    std::optional<double> reference_distance;  // nothing: the points' mean nearest-neighbour distance
    std::uint64_t neighbors = 8;
    double gamma = 1.0;
    double min_power = 1.0;
    double max_power = 3.0;
};

struct IdwParams {
    std::optional<double> max_radius;        // farther points are ignored (a point at exactly this distance counts)
    std::optional<std::uint64_t> max_points; // only this many nearest points
    std::optional<Anisotropy> anisotropy;
    std::optional<AdaptivePower> adaptive;   // the power mode: Fixed when empty
    double power = 2.0;                      // the fixed power, or the base of the adaptive one
    double exact_tolerance = 1e-10;
    std::size_t rows = 0;
    std::size_t cols = 0;
    core::GeoTransform transform;
};

// Weights are 1 / pow(sqrt(d^2), p), summed in list order (or nearest first
// when the candidates had to be sorted). An empty point list fails with
// Algorithm "No sample points provided"; an adaptive power with neighbors 0,
// or min_power above max_power (or either NaN), with InvalidParameter; a grid
// too large to address with Other.
core::Result<core::Raster<double>> idw(std::span<const SamplePoint> points, const IdwParams& params);

}  // namespace velmora::interpolation
