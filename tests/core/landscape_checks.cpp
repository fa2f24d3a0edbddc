// Checks of the landscape measures on what Python cannot reach: disc
// windows, rasters with a nodata value and a georeferenced cell area.
// Built and run by test_core.py.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>

#include "algorithms/landscape/class_metrics.hpp"
#include "algorithms/landscape/connected_components.hpp"
#include "algorithms/landscape/diversity.hpp"
#include "core/raster.hpp"

#include "check.hpp"

using namespace velmora;

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();

// About one cell in ten is NaN; the others are a class index plus jitter within ±0.15, so rounding
// recovers the class.
core::Raster<double> grid(std::size_t rows, std::size_t cols, std::uint32_t seed, int classes) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> k(0, classes - 1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    core::Buffer<double> cells(rows * cols);
    for (double& v : cells) v = u(gen) < 0.1 ? nan : k(gen) + 0.3 * (u(gen) - 0.5);
    return *core::Raster<double>::from_vec(std::move(cells), rows, cols);
}

// Disc windows counted cell by cell in a map ordered by class.
void disc_windows_match_direct_counts() {
    for (const int classes : {5, 80}) {
        const auto g = grid(37, 53, 7 + classes, classes);
        // Radius 100 exceeds the 37 × 53 grid, so every disc covers all of it.
        for (const std::uint64_t radius : {1u, 3u, 6u, 100u}) {
            const auto shannon = landscape::shannon_diversity(g, radius, true);
            const auto simpson = landscape::simpson_diversity(g, radius, true);
            check(shannon && simpson, "disc diversity runs");
            bool same = true;
            const long r2 = long(radius) * long(radius);
            for (long r = 0; r < long(g.rows()); ++r)
                for (long c = 0; c < long(g.cols()); ++c) {
                    // The grid values are compared with ==, so the sums here run over classes in
                    // ascending order.
                    std::map<std::int64_t, long> counts;
                    long total = 0;
                    for (long dr = -long(radius); dr <= long(radius); ++dr)
                        for (long dc = -long(radius); dc <= long(radius); ++dc) {
                            const long i = r + dr, j = c + dc;
                            if (dr * dr + dc * dc > r2 || i < 0 || j < 0 || i >= long(g.rows()) ||
                                j >= long(g.cols()) || std::isnan(g(i, j)))
                                continue;
                            ++counts[std::llround(g(i, j))];
                            ++total;
                        }
                    double h = 0.0, s = 0.0;
                    for (const auto& [k, n] : counts) {
                        const double p = double(n) / double(total);
                        h += p * std::log(p);
                        s += p * p;
                    }
                    // An empty window gives NaN; otherwise Shannon is -Σ p ln p and Simpson is 1 -
                    // Σ p². Two classes with equal shares give ln 2 ≈ 0.693 and 0.5.
                    const double eh = total ? 0.0 - h : nan, es = total ? 1.0 - s : nan;
                    const double gh = (*shannon)(r, c), gs = (*simpson)(r, c);
                    if (!(gh == eh || (std::isnan(gh) && std::isnan(eh)))) same = false;
                    if (!(gs == es || (std::isnan(gs) && std::isnan(es)))) same = false;
                }
            check(same, "disc windows, classes " + std::to_string(classes) + ", radius " + std::to_string(radius));
        }
    }
    // A disc of radius 2 holds 5 offsets in its middle row, 3 in each of rows ±1 and 1 in each of
    // rows ±2, making 13, listed from (-2, 0) first.
    const auto offsets = landscape::build_offsets(2, true, 10, 10);
    check(offsets.size() == 13 && offsets.front().dr == -2 && offsets.front().dc == 0, "disc offsets of radius 2");
    // The huge radius is cut to ±2 rows and ±3 columns, a 5 × 7 box; the huge disc covers that
    // whole box too.
    check(landscape::build_offsets(UINT64_MAX, false, 2, 3).size() == 5 * 7, "offsets clipped to the grid");
    check(landscape::build_offsets(UINT64_MAX, true, 2, 3).size() == 5 * 7, "huge disc offsets clipped");
}

void nodata_and_area() {
    // On a 2 × 3 grid, the middle column is nodata (the second one within tolerance of -9999),
    // which leaves four separate single-cell patches.
    core::Buffer<double> cells{1.0, -9999.0, 1.0, 2.0, -9999.0 + 1e-11, 2.0};
    auto g = *core::Raster<double>::from_vec(std::move(cells), 2, 3);
    g.set_nodata(-9999.0);
    g.set_transform({0.0, 0.0, 30.0, -20.0, 0.0, 0.0});
    const auto labels = landscape::label_patches(g, false);
    check(labels && labels->count == 4, "nodata cells split patches");
    check(labels && labels->labels(0, 1) == 0 && labels->labels(1, 1) == 0, "nodata cells get label 0");
    const auto m = landscape::landscape_metrics(g);
    // The transform gives 30 × 20 = 600 m² per cell, and only the 4 valid cells count.
    check(m && m->total_cells == 4 && m->total_area_m2 == 4 * 600.0, "area from the transform");
    // Two classes of 2 cells each: 1 - (0.5² + 0.5²) = 0.5.
    check(m && m->num_classes == 2 && m->sidi == 0.5, "shares without nodata cells");
    g.set_nodata(std::numeric_limits<double>::infinity());
    // No finite cell equals infinity, so all 6 cells count, the -9999 ones as a class of their
    // own.
    check(landscape::landscape_metrics(g)->total_cells == 6, "an infinite nodata excludes nothing but NaN");
}

}  // namespace

int main() {
    disc_windows_match_direct_counts();
    nodata_and_area();
    return exit_status();
}
