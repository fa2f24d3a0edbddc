#include "algorithms/terrain/vrm.hpp"

#include <cmath>
#include <cstddef>
#include <span>

#include "algorithms/terrain/surface_angles.hpp"
#include "core/fastmath.hpp"
#include "core/parallel.hpp"
#include "core/square_window.hpp"
#include "core/window.hpp"
#include "core/window_sums.hpp"

namespace velmora::terrain {

using core::kNaN;

namespace {

constexpr double kFlatSum = 1e-15;

// The largest radius whose windows are summed directly (three sums per
// window cell): from radius 3 on the running window sums cost less.
constexpr std::uint64_t kDirectUpTo = 2;

// The unit normal components of every interior cell whose eight neighbours
// are not NaN; NaN elsewhere. The centre value is not read.
struct Normals {
    core::Buffer<double> x, y, z;
};

Normals surface_normals(const core::Raster<double>& dem) {
    const std::size_t rows = dem.rows(), cols = dem.cols();
    Normals n{core::Buffer<double>(rows * cols), core::Buffer<double>(rows * cols), core::Buffer<double>(rows * cols)};
    core::parallel_for(rows, core::row_grain(cols), [&](std::size_t r) {
        double* x = n.x.data() + r * cols;
        double* y = n.y.data() + r * cols;
        double* z = n.z.data() + r * cols;
        std::fill(x, x + cols, kNaN);
        std::fill(y, y + cols, kNaN);
        std::fill(z, z + cols, kNaN);
        if (r == 0 || r + 1 >= rows) return;
        SurfaceRow surface(cols);
        for (std::size_t c = 1; c + 1 < cols; ++c) {
            const core::Window3 w = core::window_at(dem.row(r - 1), dem.row(r), dem.row(r + 1), c);
            if (core::any_neighbour_nan(w)) continue;
            surface.add(c, core::horn_gx(w), core::horn_gy(w), kFlatSum);  // the raw sums, not divided by the cell size
        }
        surface.finish();
        const std::size_t count = surface.size();
        const auto sin_orientation = core::thread_scratch<struct SinOrientation, double>(count);
        const auto cos_orientation = core::thread_scratch<struct CosOrientation, double>(count);
        core::sincos_each(surface.orientation(), sin_orientation, cos_orientation);
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t c = surface.col(k);
            x[c] = sin_orientation[k] * surface.sin_slope()[k];
            y[c] = cos_orientation[k] * surface.sin_slope()[k];
            z[c] = surface.cos_slope()[k];
        }
    });
    return n;
}

// 1 - |mean unit normal| of a window from its vector sum and count.
double ruggedness(double sx, double sy, double sz, double n) {
    return n > 0.0 ? 1.0 - std::sqrt(sz * sz + (sy * sy + sx * sx)) / n : kNaN;
}

// Every window summed directly, centre included, in visiting order.
core::Buffer<double> by_direct_sums(const Normals& normals, std::size_t rows, std::size_t cols,
                                    std::uint64_t radius, const core::SquareInterior& inside) {
    return core::parallel_rows<double>(rows, cols, kNaN, [&](std::size_t r, std::span<double> out) {
        if (!inside.rows.contains(r)) return;
        // Fits: square_interior() found radius + 1 < rows and < cols.
        const auto reach = static_cast<std::ptrdiff_t>(radius);
        const auto stride = static_cast<std::ptrdiff_t>(cols);
        for (std::size_t c = inside.cols.begin; c < inside.cols.end; ++c) {
            const std::ptrdiff_t centre = static_cast<std::ptrdiff_t>(r * cols + c);
            double sx = 0.0, sy = 0.0, sz = 0.0;
            std::size_t n = 0;
            core::for_each_square_offset(reach, true, [&](std::ptrdiff_t dr, std::ptrdiff_t dc) {
                const std::ptrdiff_t at = centre + dr * stride + dc;
                if (std::isnan(normals.x[at])) return;
                sx += normals.x[at];
                sy += normals.y[at];
                sz += normals.z[at];
                ++n;
            });
            out[c] = ruggedness(sx, sy, sz, static_cast<double>(n));
        }
    });
}

// The windows' vector sums from the core's running window sums, whose cost
// does not grow with the radius: the x and y sums of every window first, then
// the z sums and the result. A cell has a normal in all three components or
// in none, so the x grid's count serves all three.
core::Buffer<double> by_running_sums(Normals&& normals, std::size_t rows, std::size_t cols, std::uint64_t radius,
                                     const core::SquareInterior& inside) {
    auto grid = [&](core::Buffer<double>&& cells) { return *core::Raster<double>::from_vec(std::move(cells), rows, cols); };
    const core::Raster<double> x = grid(std::move(normals.x)), y = grid(std::move(normals.y)),
                               z = grid(std::move(normals.z));
    core::Buffer<double> sx(rows * cols), sy(rows * cols);
    auto window_sums_into = [&](const core::Raster<double>& component, core::Buffer<double>& sums_out) {
        core::for_each_window_sums(component, radius, false, inside.rows,
                                   [&](std::size_t r, const core::WindowSumsRow& sums) {
            for (std::size_t c = inside.cols.begin; c < inside.cols.end; ++c)
                sums_out[r * cols + c] = core::to_double(sums.sum(c));
        });
    };
    window_sums_into(x, sx);
    window_sums_into(y, sy);
    core::Buffer<double> out(rows * cols);
    core::parallel_for(rows, core::row_grain(cols), [&](std::size_t r) {
        if (!inside.rows.contains(r)) std::fill(out.data() + r * cols, out.data() + (r + 1) * cols, kNaN);
    });
    core::for_each_window_sums(z, radius, false, inside.rows, [&](std::size_t r, const core::WindowSumsRow& sums) {
        double* row = out.data() + r * cols;
        std::fill(row, row + inside.cols.begin, kNaN);
        std::fill(row + inside.cols.end, row + cols, kNaN);
        for (std::size_t c = inside.cols.begin; c < inside.cols.end; ++c)
            row[c] = ruggedness(sx[r * cols + c], sy[r * cols + c], core::to_double(sums.sum(c)), sums.count[c]);
    });
    return out;
}

}  // namespace

core::Result<core::Raster<double>> vrm(const core::Raster<double>& dem, std::uint64_t radius) {
    const std::size_t rows = dem.rows(), cols = dem.cols();
    if (rows < 3 || cols < 3) return std::unexpected(core::Error::algorithm("DEM must be at least 3\u00d73 for VRM"));

    Normals normals = surface_normals(dem);
    // A window must also stay off the border cells, which have no normal.
    const core::SquareInterior inside = core::square_interior(rows, cols, radius, 1);
    auto data = inside.empty()               ? core::Buffer<double>(rows * cols, kNaN)
                : radius <= kDirectUpTo      ? by_direct_sums(normals, rows, cols, radius, inside)
                                             : by_running_sums(std::move(normals), rows, cols, radius, inside);
    auto result = core::Raster<double>::from_vec(std::move(data), rows, cols);
    if (!result) return result;
    result->set_transform(dem.transform());
    result->set_nodata(kNaN);
    return result;
}

}  // namespace velmora::terrain
