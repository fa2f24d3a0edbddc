// The gridding algorithms that look for each cell's nearest points work in
// square tiles of cells: one search per tile finds the few points that can
// matter to any of its cells, and each cell then ranks only those.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

#include "algorithms/interpolation/points.hpp"
#include "core/buffer.hpp"
#include "core/parallel.hpp"

namespace velmora::interpolation {

inline constexpr std::size_t kTile = 16;

// The bounding box of the centres of the cells [r0, r1) x [c0, c1): the
// centres are affine in (r, c), so the four corner centres span it.
struct CentreBox {
    double x0, x1, y0, y1;
};

inline CentreBox centre_box(const core::GeoTransform& t, std::size_t r0, std::size_t r1, std::size_t c0,
                            std::size_t c1) noexcept {
    const CellCentre a = cell_centre(t, r0, c0), b = cell_centre(t, r0, c1 - 1), c = cell_centre(t, r1 - 1, c0),
                     d = cell_centre(t, r1 - 1, c1 - 1);
    return {std::min({a.x, b.x, c.x, d.x}), std::max({a.x, b.x, c.x, d.x}), std::min({a.y, b.y, c.y, d.y}),
            std::max({a.y, b.y, c.y, d.y})};
}

// Runs tile(r0, r1, c0, c1, out) for every tile of a rows x cols grid, the
// bands of kTile rows on the pool; `out` is the whole row-major output,
// every cell starting as NaN, and a tile writes only its own cells. A piece
// of the pool may hold several bands (all of them when the step runs on one
// thread): it still walks them band by band, since a tile as tall as the
// grid would rank every point of its column strip for each cell.
template <class Tile>
core::Buffer<double> for_each_tile(std::size_t rows, std::size_t cols, Tile&& tile) {
    core::Buffer<double> out(rows * cols);
    core::parallel_ranges(rows, kTile, [&](std::size_t begin, std::size_t end) {
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(begin * cols),
                  out.begin() + static_cast<std::ptrdiff_t>(end * cols), core::kNaN);
        for (std::size_t r0 = begin; r0 < end; r0 += kTile) {
            const std::size_t r1 = std::min(end, r0 + kTile);
            for (std::size_t c0 = 0; c0 < cols; c0 += kTile) {
                core::stop_point();  // a tile may rank many points for each of its cells
                tile(r0, r1, c0, std::min(cols, c0 + kTile), out);
            }
        }
    });
    return out;
}

}  // namespace velmora::interpolation
