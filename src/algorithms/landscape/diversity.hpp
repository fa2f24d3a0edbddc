// Focal landscape measures of a class map (classes as in classes.hpp): for
// every cell, Shannon's diversity -sum p ln p, Simpson's diversity
// 1 - sum p^2 (p the share of each class among the window's non-NaN cells,
// NaN when there are none) and patch density (the number of four-connected
// one-class patches inside the window over its non-NaN cells). Only NaN
// cells are left out; the nodata value is not consulted. Windows shrink at
// the edges; the cell's own value does not matter. Rows run on the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "core/raster.hpp"

namespace velmora::landscape {

struct WindowOffset {
    std::ptrdiff_t dr;
    std::ptrdiff_t dc;
};

// The offsets of the window of `radius` in row-major order: every (dr, dc)
// with both in [-radius, radius], with `circular` only those with
// dr^2 + dc^2 <= radius^2. Offsets with |dr| > max_dr or |dc| > max_dc are
// left out: on a grid of rows x cols, max_dr = rows - 1 and max_dc = cols - 1
// keep every offset that lands anywhere, whatever the radius.
std::vector<WindowOffset> build_offsets(std::uint64_t radius, bool circular, std::size_t max_dr,
                                        std::size_t max_dc);

// `radius` 0 fails with Algorithm "Diversity radius must be > 0". Sums run
// over the window's classes in ascending order, so results never depend on
// how the work was split or on the path taken.
core::Result<core::Raster<double>> shannon_diversity(const core::Raster<double>& classes, std::uint64_t radius,
                                                     bool circular);
core::Result<core::Raster<double>> simpson_diversity(const core::Raster<double>& classes, std::uint64_t radius,
                                                     bool circular);

// Always a square window (`circular` is ignored). Cells are compared by
// their rounded values: two cells are one class when these differ by at most
// 0.5, so two touching infinities of one sign (whose difference is NaN) fall
// into separate patches. `radius` 0 fails with Algorithm "Patch density
// radius must be > 0".
core::Result<core::Raster<double>> patch_density(const core::Raster<double>& classes, std::uint64_t radius,
                                                 bool circular);

}  // namespace velmora::landscape
