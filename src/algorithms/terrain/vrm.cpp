#include "algorithms/terrain/vrm.hpp"

#include <cmath>
#include <cstddef>
#include <span>

#include "algorithms/terrain/surface_angles.hpp"
#include "core/fastmath.hpp"
#include "core/parallel.hpp"
#include "core/square_window.hpp"
#include "core/window.hpp"

namespace velmora::terrain {

using core::kNaN;

namespace {

constexpr double kFlatSum = 1e-15;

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

}  // namespace

core::Result<core::Raster<double>> vrm(const core::Raster<double>& dem, std::uint64_t radius) {
    const std::size_t rows = dem.rows(), cols = dem.cols();
    if (rows < 3 || cols < 3) return std::unexpected(core::Error::algorithm("DEM must be at least 3\u00d73 for VRM"));

    const Normals normals = surface_normals(dem);
    // A window must also stay off the border cells, which have no normal.
    const core::SquareInterior inside = core::square_interior(rows, cols, radius, 1);
    auto data = core::parallel_rows<double>(rows, cols, kNaN, [&](std::size_t r, std::span<double> out) {
        if (inside.empty() || !inside.rows.contains(r)) return;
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
            if (n > 0) out[c] = 1.0 - std::sqrt(sz * sz + (sy * sy + sx * sx)) / static_cast<double>(n);
        }
    });
    auto result = core::Raster<double>::from_vec(std::move(data), rows, cols);
    if (!result) return result;
    result->set_transform(dem.transform());
    result->set_nodata(kNaN);
    return result;
}

}  // namespace velmora::terrain
