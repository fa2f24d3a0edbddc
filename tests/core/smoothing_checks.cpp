// Checks of the smoothing filters that the Python functions cannot reach:
// feature-preserving windows of other radii (those that keep the weights of
// their pairs and those that do not) against a direct cell-by-cell
// evaluation of the filter, Gaussian radii past the grid, and the refusals.
// Built and run by test_terrain_filters.py; prints one line per failed check
// and exits non-zero.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "algorithms/terrain/smoothing.hpp"
#include "core/raster.hpp"

#include "check.hpp"

using namespace velmora;
using core::Buffer;
using core::Raster;

static bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The generator is seeded from the grid size, so each shape gives the same surface on every run.
// Cells hold a sine down the rows, a ramp across the columns and noise, with about nan_fraction of
// them NaN.
static Raster<double> rough(std::size_t rows, std::size_t cols, double spacing, double nan_fraction) {
    std::mt19937_64 bits(rows * 131 + cols);
    std::normal_distribution<double> noise(0.0, 0.7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Buffer<double> cells(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
            cells[r * cols + c] = u(bits) < nan_fraction ? std::numeric_limits<double>::quiet_NaN()
                                                          : 20.0 * std::sin(r / 5.0) + 0.8 * c + noise(bits);
    auto raster = *Raster<double>::from_vec(std::move(cells), rows, cols);
    // The spacing goes into the transform, which direct reads back through cell_size.
    raster.set_transform({0.0, 0.0, spacing, -spacing, 0.0, 0.0});
    return raster;
}

// The filter straight from its definition, one cell and one neighbour at a time.
static std::vector<double> direct(const Raster<double>& dem, std::uint64_t radius, std::uint64_t iterations,
                                  double threshold_degrees) {
    const std::size_t rows = dem.rows(), cols = dem.cols();
    // t is the threshold converted to radians, and rho is the radius as a double for the spatial
    // weight.
    const double x = dem.cell_size(), t = threshold_degrees * 0.017453292519943295, rho = double(radius);
    std::vector<double> z(dem.data().begin(), dem.data().end());
    const auto at = [&](const std::vector<double>& g, long r, long c) { return g[r * long(cols) + c]; };
    for (std::uint64_t it = 0; it < iterations; ++it) {
        // Normals are recomputed from the current surface at the start of each pass.
        std::vector<terrain::SurfaceNormal> normal(rows * cols);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < cols; ++c) normal[r * cols + c] = terrain::compute_normal(z, r, c, rows, cols, x);
        // Updates go to a copy, so every cell in one pass reads the previous pass's heights.
        std::vector<double> next = z;
        // The border rows and columns are never updated.
        for (long r = 1; r + 1 < long(rows); ++r) {
            for (long c = 1; c + 1 < long(cols); ++c) {
                const double z0 = at(z, r, c);
                // A cell is skipped when it, or any of its four edge neighbours, is missing.
                if (std::isnan(z0) || std::isnan(at(z, r - 1, c)) || std::isnan(at(z, r + 1, c)) ||
                    std::isnan(at(z, r, c - 1)) || std::isnan(at(z, r, c + 1)))
                    continue;
                const terrain::SurfaceNormal u = normal[r * cols + c];
                double sx = 0, sy = 0, sz = 0, sw = 0;
                // The window is clamped to the grid size, so a radius of ~0 loops over at most
                // rows or cols offsets each way. Offsets that fall outside the grid are skipped
                // anyway.
                for (long dr = -long(std::min<std::uint64_t>(radius, rows)); dr <= long(std::min<std::uint64_t>(radius, rows)); ++dr) {
                    for (long dc = -long(std::min<std::uint64_t>(radius, cols)); dc <= long(std::min<std::uint64_t>(radius, cols)); ++dc) {
                        const long nr = r + dr, nc = c + dc;
                        // Only interior neighbours that have a height contribute to the mean
                        // normal.
                        if (nr < 1 || nr > long(rows) - 2 || nc < 1 || nc > long(cols) - 2 || std::isnan(at(z, nr, nc)))
                            continue;
                        const terrain::SurfaceNormal n = normal[nr * cols + nc];
                        double dot = u.nz * n.nz + (u.nx * n.nx + u.ny * n.ny);
                        // Clamping the dot product keeps acos defined when rounding pushes the
                        // value just past ±1.
                        if (dot < -1.0) dot = -1.0;
                        if (dot > 1.0) dot = 1.0;
                        const double theta = std::acos(dot);
                        // Neighbours whose normals differ by more than the threshold angle get no
                        // weight.
                        if (theta > t) continue;
                        // The weight is exp(−θ²/(2t²))·exp(−(dr² + dc²)/(2ρ²)). The grouping
                        // matches the filter's, so the results can agree bit for bit.
                        const double w = std::exp(-(theta * theta) / ((t + t) * t)) *
                                         std::exp(-(double(dr) * double(dr) + double(dc) * double(dc)) / ((rho + rho) * rho));
                        sx += w * n.nx;
                        sy += w * n.ny;
                        sz += w * n.nz;
                        sw += w;
                    }
                }
                terrain::SurfaceNormal n = u;
                const double norm = std::sqrt((sx * sx + sy * sy) + sz * sz);
                // The weighted mean normal replaces the centre's only when some weight was added
                // and its length exceeds the double epsilon. Otherwise the centre keeps its own
                // normal.
                if (sw > 0.0 && norm > 2.220446049250313e-16) n = {sx / norm, sy / norm, sz / norm};
                // Each present neighbour of the eight adds the dot product of its offset (dc·x,
                // dr·x, Δz) with the smoothed normal, and the mean of these moves the centre's
                // height.
                double sum = 0, count = 0;
                for (long dr = -1; dr <= 1; ++dr)
                    for (long dc = -1; dc <= 1; ++dc) {
                        if ((dr == 0 && dc == 0) || std::isnan(at(z, r + dr, c + dc))) continue;
                        sum += ((double(dc) * x) * n.nx + (double(dr) * x) * n.ny) + (at(z, r + dr, c + dc) - z0) * n.nz;
                        count += 1.0;
                    }
                next[r * cols + c] = count > 0.0 ? z0 + sum / count : z0;
            }
        }
        z = next;
    }
    return z;
}

static void feature_preserving_checks() {
    struct Case {
        std::size_t rows, cols;
        std::uint64_t radius, iterations;
        double threshold, nan_fraction;
    };
    // The cases cover radii 1–7 with and without NaN, radius ~0 on a 9 × 11 grid, a 3 × 3 grid
    // with a single interior cell, and 5 × 200 and 200 × 5 strips narrower than the window in one
    // direction.
    const Case cases[] = {{40, 57, 1, 2, 15.0, 0.0},  {40, 57, 2, 2, 30.0, 0.03}, {33, 41, 3, 1, 15.0, 0.02},
                          {33, 41, 4, 2, 60.0, 0.0},  {30, 37, 5, 1, 15.0, 0.02}, {25, 31, 7, 2, 45.0, 0.0},
                          {9, 11, ~std::uint64_t{0}, 1, 30.0, 0.0}, {3, 3, 2, 1, 15.0, 0.0},
                          {5, 200, 4, 1, 15.0, 0.0},  {200, 5, 4, 1, 15.0, 0.0}};
    for (const Case& k : cases) {
        const auto dem = rough(k.rows, k.cols, 2.5, k.nan_fraction);
        // The options are given as radius, iterations and threshold, in that order.
        const auto out = terrain::feature_preserving_smoothing(dem, {k.radius, k.iterations, k.threshold});
        const auto want = direct(dem, k.radius, k.iterations, k.threshold);
        long wrong = 0;
        // Counts the cells that differ, with NaN matching NaN.
        for (std::size_t i = 0; i < want.size(); ++i) wrong += !same(out->data()[i], want[i]);
        check(wrong == 0, "feature-preserving smoothing, radius " + std::to_string(k.radius) + " on " +
                              std::to_string(k.rows) + " x " + std::to_string(k.cols) + ": " + std::to_string(wrong) +
                              " cells differ from the direct evaluation");
    }
    const auto dem = rough(6, 6, 1.0, 0.0);
    // With both radius and iterations at 0, the radius error is the one reported.
    const auto no_radius = terrain::feature_preserving_smoothing(dem, {0, 0, 15.0});
    check(!no_radius && no_radius.error().message() == "Algorithm error: Radius must be > 0", "radius 0 first");
    const auto no_iterations = terrain::feature_preserving_smoothing(dem, {2, 0, 15.0});
    check(!no_iterations && no_iterations.error().message() == "Algorithm error: Iterations must be > 0",
          "then iterations 0");
}

static void gaussian_checks() {
    const auto dem = rough(23, 31, 1.0, 0.05);
    // Taps beyond the grid land nowhere: any larger radius gives the widest one's result.
    const auto widest = terrain::gaussian_smoothing(dem, 30, 4.0);
    for (std::uint64_t radius : {std::uint64_t{31}, std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
        const auto out = terrain::gaussian_smoothing(dem, radius, 4.0);
        long wrong = 0;
        for (std::size_t i = 0; i < dem.size(); ++i) wrong += !same(out->data()[i], widest->data()[i]);
        check(wrong == 0, "a Gaussian radius past the grid gives the widest radius's result");
    }
    const auto refused = terrain::gaussian_smoothing(dem, 0, 1.0);
    check(!refused && refused.error().message() == "Algorithm error: Radius must be > 0", "Gaussian radius 0");
}

int main() {
    feature_preserving_checks();
    gaussian_checks();
    return exit_status();
}
