// Checks of the focal statistics that have no Python function (Count,
// Percentile, Majority) and of the parameter errors Python cannot reach,
// against windows gathered and sorted one by one. Square and disc windows,
// radii on both sides of the crossovers (gathered and slid along the rows).
// Built and run by test_core.py.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "algorithms/statistics/focal.hpp"
#include "core/raster.hpp"

#include "check.hpp"

using namespace velmora;
using statistics::FocalParams;
using statistics::FocalStatistic;

namespace {

// Stands both for a missing cell in the random grid and for an out-of-range percentile.
const double nan = std::numeric_limits<double>::quiet_NaN();

// Gathers the non-NaN values within `radius` of (r, c), cut off at the grid edges; a disc keeps
// only offsets with dr² + dc² ≤ radius², so radius 1 gives the five-cell cross. Infinities pass
// the NaN test and are kept. The result is sorted ascending so that `expected` can index ranks and
// walk runs.
std::vector<double> window(const core::Raster<double>& g, long r, long c, long radius, bool disc) {
    std::vector<double> v;
    for (long dr = -radius; dr <= radius; ++dr)
        for (long dc = -radius; dc <= radius; ++dc) {
            if (disc && dr * dr + dc * dc > radius * radius) continue;
            const long i = r + dr, j = c + dc;
            if (i < 0 || j < 0 || i >= long(g.rows()) || j >= long(g.cols())) continue;
            if (!std::isnan(g(i, j))) v.push_back(g(i, j));
        }
    std::sort(v.begin(), v.end());
    return v;
}

// An empty window gives NaN for every statistic, Count included. Percentile takes rank round((n -
// 1) · p / 100): for n = 10 and p = 37.5 that is round(3.375) = 3, so v[3].
double expected(std::vector<double> v, const FocalParams& p) {
    if (v.empty()) return nan;
    if (p.statistic == FocalStatistic::Count) return double(v.size());
    if (p.statistic == FocalStatistic::Percentile) {
        const double rank = std::round(double(v.size() - 1) * (p.percentile / 100.0));
        return v[std::min<std::size_t>(std::size_t(rank), v.size() - 1)];
    }
    // Majority walks the sorted runs; a strict `>` lets a tie keep the earlier run, which is the
    // smaller value.
    double best = v[0], start = v[0];
    std::size_t best_count = 1, count = 1;
    for (std::size_t i = 1; i < v.size(); ++i) {
        // Compares with the run's first value, not the previous one, so a chain of small steps
        // cannot stretch a run past 1e-9.
        if (std::abs(v[i] - start) < 1e-9) {
            ++count;
            continue;
        }
        if (count > best_count) best = start, best_count = count;
        start = v[i], count = 1;
    }
    // The last run is never closed inside the loop, so it is compared here.
    return count > best_count ? start : best;
}

void statistics_match_sorted_windows() {
    // A fixed seed makes every run see the same grid.
    std::mt19937_64 gen(5);
    std::uniform_int_distribution<int> level(0, 12);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    core::Buffer<double> cells(61 * 83);
    for (double& v : cells) {
        // The 4e-10 offset is below the 1e-9 tolerance, so Majority must merge these values while
        // Percentile must return the exact stored one.
        v = level(gen) * 0.25 + (u(gen) < 0.3 ? 4e-10 : 0.0);  // runs of nearly equal values
        if (u(gen) < 0.04) v = nan;
    }
    // Cell 200 is row 2, column 34 of the 83-column grid.
    cells[200] = std::numeric_limits<double>::infinity();
    const auto grid = *core::Raster<double>::from_vec(std::move(cells), 61, 83);
    for (const auto& [statistic, percentile] : {std::pair{FocalStatistic::Count, 0.0},
                                                {FocalStatistic::Percentile, 0.0},
                                                {FocalStatistic::Percentile, 37.5},
                                                {FocalStatistic::Percentile, 50.0},
                                                {FocalStatistic::Percentile, 100.0},
                                                {FocalStatistic::Majority, 0.0}})
        for (const std::uint64_t radius : {1u, 2u, 5u, 12u})
            for (const bool disc : {false, true}) {
                const FocalParams p{.statistic = statistic, .percentile = percentile, .radius = radius, .circular = disc};
                const auto out = statistics::focal_statistics(grid, p);
                std::size_t wrong = 0;
                for (std::size_t r = 0; r < grid.rows(); ++r)
                    for (std::size_t c = 0; c < grid.cols(); ++c) {
                        const double e = expected(window(grid, long(r), long(c), long(radius), disc), p);
                        const double got = (*out)(r, c);
                        // Exact equality, with NaN matching NaN.
                        wrong += !(got == e || (std::isnan(got) && std::isnan(e)));
                    }
                check(wrong == 0, "statistic " + std::to_string(int(statistic)) + " p " + std::to_string(percentile) +
                                      " radius " + std::to_string(radius) + (disc ? " disc" : " square") + ": " +
                                      std::to_string(wrong) + " wrong");
            }
}

void parameter_errors() {
    // A 3 x 4 grid of ones; only the parameters matter here.
    const auto grid = *core::Raster<double>::from_vec(core::Buffer<double>(12, 1.0), 3, 4);
    const auto zero = statistics::focal_statistics(grid, {.radius = 0});
    check(!zero && zero.error().message() == "Algorithm error: Focal radius must be > 0", "radius 0");
    // A NaN percentile must also be refused, so the range test has to fail for NaN.
    for (const double p : {-0.5, 100.5, nan}) {
        const auto out = statistics::focal_statistics(grid, {.statistic = FocalStatistic::Percentile, .percentile = p});
        check(!out && out.error().message() == "Algorithm error: Percentile must be between 0 and 100",
              "percentile " + std::to_string(p));
    }
}

}  // namespace

int main() {
    statistics_match_sorted_windows();
    parameter_errors();
    return exit_status();
}
