/*
 * Grids scattered points by nearest neighbour, one tile of cells at a time. A k-d tree built once
 * over the finite points narrows each tile to the few points that can be nearest to any of its
 * cells. Each cell then scans only those with the same tie rule as a full list scan. Cells left
 * unassigned keep the NaN that for_each_tile fills them with.
 */
#include "algorithms/interpolation/nearest_neighbor.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "algorithms/interpolation/point_index.hpp"
#include "algorithms/interpolation/tiles.hpp"

namespace velmora::interpolation {

core::Result<core::Raster<double>> nearest_neighbor(std::span<const SamplePoint> points,
                                                    const NearestParams& params) {
    if (points.empty()) return std::unexpected(core::Error::algorithm("No sample points provided"));
    // Point lists above the u32 range are refused because the tree and the candidates store list
    // indices in 32 bits.
    if (too_many_points(points.size())) return std::unexpected(core::Error::algorithm("Too many sample points"));
    const auto cells = grid_cells(params.rows, params.cols);
    if (!cells) return std::unexpected(cells.error());
    // A grid with zero rows or columns returns before the tree is built.
    if (*cells == 0) return empty_grid(params.rows, params.cols, params.transform);

    // Only finite points can be nearer than the largest finite distance
    // every search starts from.
    const PointIndex tree(points);
    // The limit is squared to compare directly with squared distances; it is read only when
    // max_distance is set.
    const double limit = params.max_distance ? *params.max_distance * *params.max_distance : 0.0;
    auto out = for_each_tile(params.rows, params.cols, [&](std::size_t r0, std::size_t r1, std::size_t c0,
                                                           std::size_t c1, core::Buffer<double>& grid) {
        thread_local std::vector<std::uint32_t> candidates;
        thread_local std::vector<Neighbour> scratch;
        // When every point has a non-finite coordinate, the tree is empty and the whole tile stays
        // NaN.
        if (tree.size() == 0) return;
        const CentreBox box = centre_box(params.transform, r0, r1, c0, c1);
        // With k = 1, the candidates hold every point that is nearest to some centre of the tile,
        // including ties.
        tree.box_candidates(box.x0, box.x1, box.y0, box.y1, 1, candidates, scratch);
        for (std::size_t r = r0; r < r1; ++r)
            for (std::size_t c = c0; c < c1; ++c) {
                const CellCentre q = cell_centre(params.transform, r, c);
                double best = std::numeric_limits<double>::max();
                std::uint32_t best_index = 0;
                bool found = false;
                for (const std::uint32_t s : candidates) {
                    const double d2 = squared_distance(q.x, q.y, tree.x(s), tree.y(s));
                    const std::uint32_t i = tree.index(s);
                    // On equal distances the smaller list index wins, which matches a scan in list
                    // order.
                    if (d2 < best || (found && d2 == best && i < best_index)) best = d2, best_index = i, found = true;
                }
                // A nearest point exactly at the limit (best == limit) still fills the cell.
                if (!found || (params.max_distance && best > limit)) continue;
                grid[r * params.cols + c] = points[best_index].value;
            }
    });
    return grid_raster(std::move(out), params.rows, params.cols, params.transform);
}

}  // namespace velmora::interpolation
