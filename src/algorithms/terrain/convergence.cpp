#include "algorithms/terrain/convergence.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "core/angles.hpp"
#include "core/fastmath.hpp"
#include "core/parallel.hpp"
#include "core/window.hpp"

namespace velmora::terrain {

using core::kNaN;
using core::kDegreesPerRadian;

namespace {

constexpr double kFlat = 2.220446049250313e-16;

// An atan2 angle in degrees, wrapped once into [0, 360) when negative: the
// compass bearing of a direction whose east component is y and north x.
double to_compass_degrees(double radians) noexcept {
    const double a = radians * kDegreesPerRadian;
    return a < 0.0 ? a + 360.0 : a;
}

// The aspect every cell shows when it is a neighbour, NaN where it cannot take
// part (border, a NaN among its eight surrounding cells, flat, or an undefined
// angle). A cell's aspect is the same for every centre that sees it, so it is
// computed once here rather than once per centre.
core::Buffer<double> neighbour_aspects(const core::Raster<double>& dem) {
    const std::size_t rows = dem.rows(), cols = dem.cols();
    return core::parallel_rows<double>(rows, cols, kNaN, [&](std::size_t r, std::span<double> out) {
        if (r == 0 || r + 1 >= rows || cols < 3) return;
        // The atan2 arguments of the cells that take part are gathered, and
        // the arctangents taken for the whole row at once.
        const auto y = core::thread_scratch<struct AspectY, double>(cols);
        const auto x = core::thread_scratch<struct AspectX, double>(cols);
        const auto at = core::thread_scratch<struct Column, std::size_t>(cols);
        std::size_t n = 0;
        const double* up = dem.row(r - 1);
        const double* mid = dem.row(r);
        const double* down = dem.row(r + 1);
        for (std::size_t col = 1; col + 1 < cols; ++col) {
            const core::Window3 w = core::window_at(up, mid, down, col);
            if (core::any_neighbour_nan(w)) continue;
            const double gx = core::horn_gx(w) * 0.125;
            const double gy = core::horn_gy(w) * 0.125;
            if (std::abs(gx) < kFlat && std::abs(gy) < kFlat) continue;
            y[n] = -gx;
            x[n] = gy;
            at[n++] = col;
        }
        const std::span<double> angle = y.first(n);
        core::atan2_each(angle, x.first(n), angle);
        for (std::size_t i = 0; i < n; ++i) out[at[i]] = to_compass_degrees(angle[i]);
    });
}

}  // namespace

core::Result<core::Raster<double>> convergence_index(const core::Raster<double>& dem, std::uint64_t radius) {
    if (radius == 0) return std::unexpected(core::Error::algorithm("Radius must be > 0"));
    const std::size_t rows = dem.rows(), cols = dem.cols();
    if (rows < 3 || cols < 3) {
        // No interior cell, so no cell has a neighbour that takes part.
        auto out = dem.with_same_meta(core::Buffer<double>(rows * cols, kNaN));
        out.set_nodata(kNaN);
        return out;
    }
    const core::Buffer<double> aspect = neighbour_aspects(dem);

    // Bearing from the neighbour at (dr, dc) back to the centre, for every
    // offset the grid can hold: neighbours lie in rows [1, rows-2], so
    // |dr| <= rows - 2 (likewise for columns), whatever the radius.
    const auto reach_r = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(radius, rows - 2));
    const auto reach_c = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(radius, cols - 2));
    const std::size_t width = static_cast<std::size_t>(2 * reach_c + 1);
    std::vector<double> bearing(static_cast<std::size_t>(2 * reach_r + 1) * width);
    core::parallel_for(static_cast<std::size_t>(2 * reach_r + 1), 1, [&](std::size_t i) {
        const auto dr = static_cast<std::ptrdiff_t>(i) - reach_r;
        for (std::ptrdiff_t dc = -reach_c; dc <= reach_c; ++dc)
            bearing[i * width + static_cast<std::size_t>(dc + reach_c)] =
                to_compass_degrees(std::atan2(static_cast<double>(-dc), static_cast<double>(dr)));
    });

    auto data = core::parallel_rows<double>(rows, cols, kNaN, [&](std::size_t r, std::span<double> out) {
        const core::OffsetRange dr_range = core::clip_offsets(radius, r, 1, rows - 2);
        const double* centre = dem.row(r);
        for (std::size_t col = 0; col < cols; ++col) {
            if (dem.is_nodata(centre[col])) continue;
            const core::OffsetRange dc_range = core::clip_offsets(radius, col, 1, cols - 2);
            double sum = 0.0;
            std::size_t n = 0;
            for (std::ptrdiff_t dr = dr_range.lo; dr <= dr_range.hi; ++dr) {
                const double* a_row = aspect.data() + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(r) + dr) * cols;
                const double* b_row = bearing.data() + static_cast<std::size_t>(dr + reach_r) * width;
                for (std::ptrdiff_t dc = dc_range.lo; dc <= dc_range.hi; ++dc) {
                    if (dr == 0 && dc == 0) continue;
                    const double a = a_row[static_cast<std::ptrdiff_t>(col) + dc];
                    if (std::isnan(a)) continue;
                    double delta = std::abs(a - b_row[dc + reach_c]);
                    if (delta > 180.0) delta = 360.0 - delta;
                    sum += delta;
                    ++n;
                }
            }
            if (n > 0) out[col] = ((sum / static_cast<double>(n)) / 90.0 - 1.0) * 100.0;
        }
    });
    auto out = dem.with_same_meta(std::move(data));
    out.set_nodata(kNaN);
    return out;
}

}  // namespace velmora::terrain
