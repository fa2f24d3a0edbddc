// Checks of the full error propagation that the Python function (which
// returns the slope error alone) cannot reach: the aspect and curvature
// errors, against closed forms on planes and against numerical derivatives
// of the curvatures with respect to each window elevation. Built and run by
// test_terrain_filters.py; prints one line per failed check and exits non-zero.
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "algorithms/terrain/curvature.hpp"
#include "algorithms/terrain/uncertainty.hpp"
#include "core/raster.hpp"

#include "check.hpp"

using namespace velmora;
using core::Buffer;
using core::Raster;

// Fills cell (r, c) with f(r, c) and gives the raster square cells of side cell_size, with a
// negative pixel height. This way the uncertainty and curvature code see a spacing of h along both
// rows and columns.
static Raster<double> grid(std::size_t rows, std::size_t cols, double cell_size, double (*f)(double, double)) {
    Buffer<double> cells(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) cells[r * cols + c] = f(double(r), double(c));
    auto raster = *Raster<double>::from_vec(std::move(cells), rows, cols);
    raster.set_transform({0.0, 0.0, cell_size, -cell_size, 0.0, 0.0});
    return raster;
}

// The tolerance is relative to want: with want 1.5 and rel 1e-14, a difference up to 1.5e-14
// passes. When want is zero, only an exact zero passes.
static bool close(double got, double want, double rel) { return std::abs(got - want) <= rel * std::abs(want); }

// %.17g prints enough digits to tell any two doubles apart. snprintf truncates a message longer
// than the buffer instead of overrunning it.
static std::string at(const char* what, std::size_t r, std::size_t c, double got, double want) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "%s at (%zu, %zu): %.17g, expected %.17g", what, r, c, got, want);
    return buf;
}

// Horizontal and inclined planes: every error from its closed form.
static void plane_checks() {
    const double h = 2.0, sigma = 3.0;
    // Each call is dereferenced directly, so these checks assume that a positive sigma on a 5 x 6
    // grid is accepted.
    const auto flat = *terrain::uncertainty(grid(5, 6, h, [](double, double) { return 7.0; }), sigma);
    const auto tilted = *terrain::uncertainty(grid(5, 6, h, [](double r, double c) { return 0.6 * c + 0.2 * r; }), sigma);
    const auto doubled =
        *terrain::uncertainty(grid(5, 6, h, [](double r, double c) { return 0.6 * c + 0.2 * r; }), 2.0 * sigma);
    // Evans-Young derivatives of the tilted plane: p = 0.6 / h east, q = -0.2 / h north.
    const double p = 0.6 / h, q = -0.2 / h, g = p * p + q * q;
    // Only interior cells are checked, because frame_and_error_checks shows that the border cells,
    // which lack a full 3x3 window, are NaN.
    for (std::size_t r = 1; r < 4; ++r) {
        for (std::size_t c = 1; c < 5; ++c) {
            // With sigma 3 and h 2: 2 * 9 / (9 * 4) = 0.5, so the expected value is
            // atan(sqrt(0.5)), about 0.6155. It is compared exactly, not with close.
            const double slope_flat = std::atan(std::sqrt(sigma * sigma * 2.0 / (9.0 * h * h)));
            check(flat.slope_rmse(r, c) == slope_flat, at("flat slope", r, c, flat.slope_rmse(r, c), slope_flat));
            check(std::isnan(flat.aspect_rmse(r, c)), "flat ground has no aspect error");
            // On a horizontal plane, the general curvature error is sigma / h^2 = 3 / 4 = 0.75.
            check(close(flat.general_curvature_rmse(r, c), sigma / (h * h), 1e-14),
                  at("flat general", r, c, flat.general_curvature_rmse(r, c), sigma / (h * h)));
            check(flat.profile_curvature_rmse(r, c) == 0.0 && flat.plan_curvature_rmse(r, c) == 0.0,
                  "flat ground has no profile or plan curvature error");
            // For the tilted plane, p = 0.3, q = -0.1 and g = 0.1. This gives a slope error of 3 /
            // (sqrt(6) * 2 * 1.1), about 0.5567.
            const double slope = sigma / (std::sqrt(6.0) * h * (1.0 + g));
            // The aspect error is 3 / (2 * sqrt(0.6)), about 1.9365. On the flat plane, g is zero
            // and the aspect error is NaN instead.
            const double aspect = sigma / (h * std::sqrt(6.0 * g));
            check(close(tilted.slope_rmse(r, c), slope, 1e-13), at("tilted slope", r, c, tilted.slope_rmse(r, c), slope));
            check(close(tilted.aspect_rmse(r, c), aspect, 1e-13),
                  at("tilted aspect", r, c, tilted.aspect_rmse(r, c), aspect));
            // Each row pairs one output of the sigma run with the same output of the 2 * sigma
            // run.
            const Raster<double>* pairs[][2] = {{&tilted.slope_rmse, &doubled.slope_rmse},
                                                {&tilted.aspect_rmse, &doubled.aspect_rmse},
                                                {&tilted.general_curvature_rmse, &doubled.general_curvature_rmse},
                                                {&tilted.profile_curvature_rmse, &doubled.profile_curvature_rmse},
                                                {&tilted.plan_curvature_rmse, &doubled.plan_curvature_rmse}};
            // Every error must scale linearly with sigma. Where an error is zero, close requires
            // the doubled one to be exactly zero as well.
            for (auto& pair : pairs)
                check(close((*pair[1])(r, c), 2.0 * (*pair[0])(r, c), 1e-14), "doubling the error doubles each");
        }
    }
}

// The curvature errors against sqrt(sigma^2 sum_j (dK/dz_j)^2) with each
// dK/dz_j a central difference of the curvature of a 3x3 window.
static double curvature_of_window(const double (&z)[9], double h, terrain::CurvatureType type) {
    // Copies the nine elevations, in row-major order, into a 3x3 raster with spacing h. It returns
    // the curvature at (1, 1), the only cell with a full window.
    Buffer<double> cells(9);
    for (int j = 0; j < 9; ++j) cells[j] = z[j];
    auto raster = *Raster<double>::from_vec(std::move(cells), 3, 3);
    raster.set_transform({0.0, 0.0, h, -h, 0.0, 0.0});
    return terrain::curvature(raster, {.cell_scale = 1.0, .ctype = type})(1, 1);
}

static void numerical_derivative_checks() {
    const double h = 5.0, sigma = 0.7;
    // A quadratic surface with a cross term, so all three curvatures vary from cell to cell.
    const auto dem = grid(7, 8, h, [](double r, double c) { return 3.0 * c + 0.15 * c * c - 0.1 * r * r + 0.2 * r * c; });
    const auto result = *terrain::uncertainty(dem, sigma);
    const terrain::CurvatureType types[] = {terrain::CurvatureType::General, terrain::CurvatureType::Profile,
                                           terrain::CurvatureType::Plan};
    const Raster<double>* rasters[] = {&result.general_curvature_rmse, &result.profile_curvature_rmse,
                                       &result.plan_curvature_rmse};
    for (std::size_t r = 1; r < 6; ++r) {
        for (std::size_t c = 1; c < 7; ++c) {
            double z[9];
            // Element j of the window is row offset j / 3 and column offset j % 3. For example, j
            // = 5 is (r, c + 1).
            for (int j = 0; j < 9; ++j) z[j] = dem(r - 1 + j / 3, c - 1 + j % 3);
            for (int k = 0; k < 3; ++k) {
                double sum = 0.0;
                for (int j = 0; j < 9; ++j) {
                    // Central differences with a step of 1e-4. The 1e-5 relative tolerance below
                    // allows for their truncation and rounding error.
                    const double eps = 1e-4;
                    double up[9], down[9];
                    for (int i = 0; i < 9; ++i) up[i] = down[i] = z[i];
                    up[j] += eps;
                    down[j] -= eps;
                    const double d = (curvature_of_window(up, h, types[k]) - curvature_of_window(down, h, types[k])) /
                                     (2.0 * eps);
                    sum += d * d;
                }
                // The propagated error is sqrt(sigma^2 * sum of squared partials), treating the
                // nine elevation errors as independent with equal variance.
                const double want = std::sqrt(sigma * sigma * sum);
                check(close((*rasters[k])(r, c), want, 1e-5), at("curvature error", r, c, (*rasters[k])(r, c), want));
            }
        }
    }
    // The generic function is the one the rasters come from.
    const double g = terrain::curvature_uncertainty_generic(terrain::CurvatureType::Plan, 0.3, -0.1, 0.02, 0.01, -0.03,
                                                            h, sigma * sigma);
    check(std::isfinite(g) && g > 0.0, "generic plan curvature error");
    // When the first gradient argument is 1e-11 and the second is 0, the profile error must come
    // out as exactly zero.
    check(terrain::curvature_uncertainty_generic(terrain::CurvatureType::Profile, 1e-11, 0.0, 1.0, 1.0, 1.0, h, 1.0) ==
              0.0,
          "no profile error without a slope direction");
}

// Frames, NaN windows, small grids, the slope-only form and the error.
static void frame_and_error_checks() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto dem = grid(6, 7, 1.0, [](double r, double c) { return std::sin(r) * 3.0 + c * c * 0.1; });
    // The NaN cell at (2, 3) lies in the 3x3 windows of rows 1 to 3 and columns 2 to 4.
    dem.mutable_data()[2 * 7 + 3] = nan;
    const auto all = *terrain::uncertainty(dem, 1.5);
    const auto slope = *terrain::slope_uncertainty(dem, 1.5);
    const Raster<double>* five[] = {&all.slope_rmse, &all.aspect_rmse, &all.general_curvature_rmse,
                                    &all.profile_curvature_rmse, &all.plan_curvature_rmse};
    for (std::size_t r = 0; r < 6; ++r) {
        for (std::size_t c = 0; c < 7; ++c) {
            // A cell has no value if it is on the border or its window holds the NaN cell.
            const bool none = r == 0 || c == 0 || r == 5 || c == 6 || (r >= 1 && r <= 3 && c >= 2 && c <= 4);
            // The bool none is passed as the expected value, so a failure prints 1 or 0.
            for (const Raster<double>* out : five) check(std::isnan((*out)(r, c)) == none, at("frame", r, c, (*out)(r, c), none));
            const double a = slope(r, c), b = all.slope_rmse(r, c);
            // The two results are compared exactly, with NaN matching NaN.
            check(a == b || (std::isnan(a) && std::isnan(b)), "the slope-only form gives the same slope error");
        }
    }
    // Each of these grids has fewer than three rows or columns, so no cell has a full window.
    for (const auto [rows, cols] : {std::pair{0, 0}, std::pair{2, 9}, std::pair{9, 2}}) {
        // Small grids are not refused: the result is dereferenced directly and keeps the input's
        // shape.
        const auto small = *terrain::uncertainty(grid(rows, cols, 1.0, [](double, double) { return 1.0; }), 1.0);
        check(small.plan_curvature_rmse.rows() == std::size_t(rows) && small.plan_curvature_rmse.cols() == std::size_t(cols),
              "small grids keep their shape");
        for (double v : small.slope_rmse.data()) check(std::isnan(v), "small grids are all NaN");
    }
    for (double rmse : {0.0, -2.0}) {
        // Zero and negative RMSE values both fail with the same message.
        const auto refused = terrain::uncertainty(dem, rmse);
        check(!refused && refused.error().message() == "Algorithm error: DEM RMSE must be > 0", "non-positive error");
    }
}

// Each group of checks only records its failures. exit_status then reports whether any check
// failed.
int main() {
    plane_checks();
    numerical_derivative_checks();
    frame_and_error_checks();
    return exit_status();
}
