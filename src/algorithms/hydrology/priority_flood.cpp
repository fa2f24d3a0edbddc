#include "algorithms/hydrology/priority_flood.hpp"

#include <cstdint>
#include <vector>

#include "core/min_heap.hpp"
#include "core/neighbors.hpp"
#include "core/numeric.hpp"

namespace velmora::hydrology {

namespace {

// Pops the heap empty: each popped level e reaches the open neighbours, in
// scan order, raising each to at least e + epsilon.
void flood(std::span<double> values, std::vector<std::uint8_t>& closed, core::MinHeap& heap, std::size_t rows,
           std::size_t cols, double epsilon) {
    while (!heap.empty()) {
        const core::HeapEntry top = heap.pop();
        const double spill = top.key + epsilon;
        const std::size_t r = top.cell / cols, c = top.cell % cols;
        for (const core::NeighbourStep& step : core::kScanOrder) {
            const auto n = core::step_to(r, c, step, rows, cols);
            if (!n || closed[*n]) continue;
            closed[*n] = 1;
            const double v = values[*n];
            values[*n] = spill > v ? spill : v;
            heap.push(values[*n], *n);
        }
    }
}

}  // namespace

void flood_from_outlets(std::span<double> values, const core::Raster<double>& grid, double epsilon) {
    const std::size_t rows = grid.rows(), cols = grid.cols();
    // Missing cells are closed from the start: never reached, never pushed.
    std::vector<std::uint8_t> closed(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) closed[i] = grid.is_nodata(grid.data()[i]);
    core::MinHeap heap;
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            const std::size_t i = r * cols + c;
            const bool ring = r == 0 || c == 0 || r + 1 == rows || c + 1 == cols;
            if (!ring || closed[i]) continue;
            closed[i] = 1;
            heap.push(values[i], i);
        }
    }
    flood(values, closed, heap, rows, cols, epsilon);

    // Valid cells still open lie in regions cut off from the ring; their
    // cells next to a missing cell are their outlets.
    bool cut_off = false;
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            const std::size_t i = r * cols + c;
            if (closed[i]) continue;
            for (const core::NeighbourStep& step : core::kScanOrder) {
                const auto n = core::step_to(r, c, step, rows, cols);
                if (n && grid.is_nodata(grid.data()[*n])) {
                    cut_off = true;
                    closed[i] = 1;
                    heap.push(values[i], i);
                    break;
                }
            }
        }
    }
    if (cut_off) flood(values, closed, heap, rows, cols, epsilon);
}

core::Raster<double> priority_flood(const core::Raster<double>& dem, double epsilon) {
    core::Buffer<double> values(dem.data().begin(), dem.data().end());
    flood_from_outlets(values, dem, epsilon);
    auto out = dem.with_same_meta(std::move(values));
    out.set_nodata(dem.nodata());
    return out;
}

}  // namespace velmora::hydrology
