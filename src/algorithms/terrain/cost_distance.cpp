#include "algorithms/terrain/cost_distance.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "core/min_heap.hpp"
#include "core/radix_heap.hpp"
#include "core/neighbors.hpp"
#include "core/parallel.hpp"

namespace velmora::terrain {

namespace {

constexpr double kUnreached = std::numeric_limits<double>::infinity();

// NaN is impassable like any negative cost; -0 is passable.
bool passable(double cost) { return cost >= 0.0; }

}  // namespace

core::Result<core::Raster<double>> cost_distance(const core::Raster<double>& cost, std::span<const SourceCell> sources) {
    const std::size_t rows = cost.rows(), cols = cost.cols();
    std::vector<SourceCell> found;
    if (sources.empty()) {
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < cols; ++c)
                if (std::abs(cost(r, c)) < 1e-10) found.push_back({r, c});
        if (found.empty()) return std::unexpected(core::Error::algorithm("No source cells found for cost distance"));
        sources = found;
    }

    if (cost.empty()) {  // its frame could still be huge: 2^40 rows of no columns
        auto result = cost.with_same_meta(core::Buffer<double>());
        result.set_nodata(core::kNaN);
        return result;
    }
    // The grid with a frame of one impassable cell around it, so that a
    // neighbour is an index offset away and never needs a bounds test.
    const std::size_t width = cols + 2;
    const std::size_t framed = (rows + 2) * width;
    core::Buffer<double> k = core::filled(framed, core::kNaN);
    core::Buffer<double> distance = core::filled(framed, kUnreached);
    core::parallel_for(rows, core::row_grain(cols), [&](std::size_t r) {
        std::copy_n(cost.row(r), cols, k.data() + (r + 1) * width + 1);
    });
    std::array<std::ptrdiff_t, 8> offset{};
    for (std::size_t s = 0; s < 8; ++s)
        offset[s] = core::kScanOrder[s].dr * static_cast<std::ptrdiff_t>(width) + core::kScanOrder[s].dc;

    // Distances never fall below the last one taken (costs are not
    // negative), so the queue can be a radix heap.
    core::RadixHeap heap;
    // A source on an impassable cell is skipped like one off the grid: its
    // own negative cost would otherwise enter every step out of it.
    for (const SourceCell& s : sources) {
        if (s.row >= rows || s.col >= cols) continue;
        const std::size_t i = (s.row + 1) * width + s.col + 1;
        if (!passable(k[i])) continue;
        distance[i] = 0.0;
        heap.push(0.0, i);
    }

    // Each improvement pushes an entry and leaves the cell's older ones
    // stale; on adversarial surfaces they could pile up to eight per cell.
    // Whenever the heap outgrows twice what it held after the last clean-up,
    // the stale entries are dropped (a cell's latest entry is the one whose
    // key is its distance), which keeps it within twice the number of cells.
    std::size_t limit = std::max<std::size_t>(1024, 2 * heap.size());
    for (core::StopCounter stop; !heap.empty(); stop()) {
        const core::HeapEntry e = heap.pop();
        const double d = e.key;
        if (d > distance[e.cell]) continue;  // stale
        const double here = k[e.cell];
        for (std::size_t s = 0; s < 8; ++s) {
            const std::size_t n = e.cell + static_cast<std::size_t>(offset[s]);
            const double there = k[n];
            if (!passable(there)) continue;
            const double candidate = d + (there + here) * 0.5 * core::kScanOrder[s].distance;
            if (candidate < distance[n]) {
                distance[n] = candidate;
                heap.push(candidate, n);
            }
        }
        if (heap.size() > limit) {
            heap.retain([&](const core::HeapEntry& entry) { return entry.key == distance[entry.cell]; });
            limit = std::max(limit, 2 * heap.size());
        }
    }

    core::Buffer<double> out(cost.size());
    core::parallel_for(rows, core::row_grain(cols), [&](std::size_t r) {
        const double* from = distance.data() + (r + 1) * width + 1;
        double* to = out.data() + r * cols;
        for (std::size_t c = 0; c < cols; ++c) to[c] = from[c] == kUnreached ? core::kNaN : from[c];
    });
    auto result = cost.with_same_meta(std::move(out));
    result.set_nodata(core::kNaN);
    return result;
}

}  // namespace velmora::terrain
