// Scattered sample points and the output grid shared by the gridding
// algorithms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/numeric.hpp"
#include "core/raster.hpp"

namespace velmora::interpolation {

struct SamplePoint {
    double x = 0.0;
    double y = 0.0;
    double value = 0.0;
};

// The centre of cell (r, c) as the grid's transform places it:
// x = (origin_x + (c + 0.5) pixel_width) + (r + 0.5) rotation_x,
// y = (origin_y + (c + 0.5) rotation_y) + (r + 0.5) pixel_height.
struct CellCentre {
    double x;
    double y;
};

inline CellCentre cell_centre(const core::GeoTransform& t, std::size_t r, std::size_t c) noexcept {
    const double cc = static_cast<double>(c) + 0.5, rr = static_cast<double>(r) + 0.5;
    return {(t.origin_x + cc * t.pixel_width) + rr * t.rotation_x,
            (t.origin_y + cc * t.rotation_y) + rr * t.pixel_height};
}

// The number of cells of a rows x cols f64 grid, checked before anything is
// allocated or queued: a grid whose bytes do not fit the address space
// fails with Other.
inline core::Result<std::size_t> grid_cells(std::size_t rows, std::size_t cols) {
    const auto cells = core::checked_mul(rows, cols);
    const auto bytes = cells ? core::checked_mul(*cells, sizeof(double)) : std::nullopt;
    if (!bytes || *bytes > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        return std::unexpected(core::Error::other("Output grid of " + std::to_string(rows) + " x " +
                                                  std::to_string(cols) + " cells is too large"));
    return *cells;
}

// A finished rows x cols grid of estimates with the transform given and
// nodata NaN.
inline core::Result<core::Raster<double>> grid_raster(core::Buffer<double>&& cells, std::size_t rows, std::size_t cols,
                                                      const core::GeoTransform& t) {
    auto raster = core::Raster<double>::from_vec(std::move(cells), rows, cols);
    if (raster) {
        raster->set_transform(t);
        raster->set_nodata(core::kNaN);
    }
    return raster;
}

// An empty grid of rows x cols (one of them 0) with the given transform.
inline core::Result<core::Raster<double>> empty_grid(std::size_t rows, std::size_t cols,
                                                     const core::GeoTransform& t) {
    return grid_raster({}, rows, cols, t);
}

// Point lists are indexed with 32 bits.
inline bool too_many_points(std::size_t n) noexcept { return n > std::numeric_limits<std::uint32_t>::max(); }

}  // namespace velmora::interpolation
