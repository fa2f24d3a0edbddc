#include "algorithms/hydrology/priority_flood.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "core/fifo.hpp"
#include "core/framed.hpp"
#include "core/min_heap.hpp"
#include "core/neighbors.hpp"
#include "core/stop.hpp"
#include "core/numeric.hpp"

namespace velmora::hydrology {

namespace {

// The grid with a frame of one closed cell around it, so that a neighbour is
// an index offset away and never needs a bounds test. The levels are the
// caller's buffer, framed in place for the flood and unframed after it.
class FramedGrid {
public:
    FramedGrid(core::Buffer<double>& values, const core::Raster<double>& grid)
        : rows_(grid.rows()), cols_(grid.cols()), width_(cols_ + 2), level_(values),
          closed_((rows_ + 2) * width_, 1) {
        for (std::size_t k = 0; k < 8; ++k)
            offset_[k] = core::kScanOrder[k].dr * static_cast<std::ptrdiff_t>(width_) + core::kScanOrder[k].dc;
        core::frame_in_place(level_, rows_, cols_, core::kNaN);
        // Missing cells are closed from the start: never reached, never pushed.
        for (std::size_t r = 0; r < rows_; ++r)
            for (std::size_t c = 0; c < cols_; ++c) closed_[at(r, c)] = grid.is_nodata(grid(r, c));
    }
    ~FramedGrid() { core::unframe_in_place(level_, rows_, cols_); }
    FramedGrid(const FramedGrid&) = delete;
    FramedGrid& operator=(const FramedGrid&) = delete;

    std::size_t at(std::size_t r, std::size_t c) const { return (r + 1) * width_ + c + 1; }
    bool closed(std::size_t i) const { return closed_[i] != 0; }

    // Closes a cell and pushes it at its own level: an outlet.
    void seed(std::size_t i) {
        closed_[i] = 1;
        heap_.push(level_[i], i);
    }

    // Floods until nothing is left to pop: each popped level e reaches the
    // open neighbours, in scan order, raising each to at least e + epsilon.
    // Cells raised to exactly that spill level wait in a first-in first-out
    // queue instead of the heap: their levels only grow along the queue (each
    // is the current lowest level plus epsilon), so taking the queue's front
    // whenever it is not above the heap's top pops every level in the heap's
    // order, and the cells of a filled depression never pass through the
    // heap. The order of equal levels changes no value: every cell reached
    // from one level gets the same value.
    void flood(double epsilon) {
        core::Fifo<std::size_t> raised;
        for (core::StopCounter stop; !heap_.empty() || !raised.empty(); stop()) {
            std::size_t cell;
            if (!raised.empty() && (heap_.empty() || !(level_[raised.front()] > heap_.top().key))) {
                cell = raised.pop();
            } else {
                cell = heap_.pop().cell;
            }
            const double spill = level_[cell] + epsilon;
            for (const std::ptrdiff_t offset : offset_) {
                const std::size_t n = cell + static_cast<std::size_t>(offset);
                if (closed_[n]) continue;
                closed_[n] = 1;
                const double v = level_[n];
                if (spill > v || spill == v) {
                    level_[n] = spill;
                    raised.push(n);
                } else {
                    heap_.push(v, n);
                }
            }
        }
    }

private:
    std::size_t rows_, cols_, width_;
    core::Buffer<double>& level_;
    std::vector<std::uint8_t> closed_;
    std::array<std::ptrdiff_t, 8> offset_{};
    core::MinHeap heap_;
};

}  // namespace

bool next_to_missing(const core::Raster<double>& grid, std::size_t r, std::size_t c) {
    for (const core::NeighbourStep& step : core::kScanOrder) {
        const auto n = core::step_to(r, c, step, grid.rows(), grid.cols());
        if (n && grid.is_nodata(grid.data()[*n])) return true;
    }
    return false;
}

void flood_from_outlets(core::Buffer<double>& values, const core::Raster<double>& grid, double epsilon) {
    const std::size_t rows = grid.rows(), cols = grid.cols();
    FramedGrid framed(values, grid);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            const bool ring = r == 0 || c == 0 || r + 1 == rows || c + 1 == cols;
            if (ring && !framed.closed(framed.at(r, c))) framed.seed(framed.at(r, c));
        }
    }
    framed.flood(epsilon);

    // Valid cells still open lie in regions cut off from the ring; their
    // cells next to a missing cell are their outlets.
    bool cut_off = false;
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            if (framed.closed(framed.at(r, c)) || !next_to_missing(grid, r, c)) continue;
            framed.seed(framed.at(r, c));
            cut_off = true;
        }
    }
    if (cut_off) framed.flood(epsilon);
}

core::Raster<double> priority_flood(const core::Raster<double>& dem, double epsilon) {
    core::Buffer<double> values;
    values.reserve(core::framed_size(dem.rows(), dem.cols()));
    values.assign(dem.data().begin(), dem.data().end());
    flood_from_outlets(values, dem, epsilon);
    auto out = dem.with_same_meta(std::move(values));
    out.set_nodata(dem.nodata());
    return out;
}

core::Buffer<double> priority_flood_tile(const core::Raster<double>& window, std::size_t top, std::size_t left,
                                         std::size_t rows, std::size_t cols, std::span<const double> fixed,
                                         std::span<const std::uint8_t> outlet, double epsilon) {
    const std::size_t wr = window.rows(), wc = window.cols();
    auto inside = [&](std::size_t r, std::size_t c) { return r >= top && c >= left && r < top + rows && c < left + cols; };
    // The neighbours' cells hold their levels and are seeds like outlets;
    // missing ones (NaN) stay closed.
    core::Buffer<double> values;
    values.reserve(core::framed_size(wr, wc));
    values.assign(window.data().begin(), window.data().end());
    for (std::size_t r = 0; r < wr; ++r)
        for (std::size_t c = 0; c < wc; ++c)
            if (!inside(r, c)) values[r * wc + c] = fixed[r * wc + c];
    auto grid = *core::Raster<double>::from_vec(core::Buffer<double>(values.begin(), values.end()), wr, wc);
    grid.set_nodata(window.nodata());
    {
        FramedGrid framed(values, grid);
        for (std::size_t r = 0; r < wr; ++r)
            for (std::size_t c = 0; c < wc; ++c) {
                const bool seed = inside(r, c) ? outlet[(r - top) * cols + (c - left)] != 0 : true;
                if (seed && !framed.closed(framed.at(r, c))) framed.seed(framed.at(r, c));
            }
        framed.flood(epsilon);
    }
    core::Buffer<double> out(rows * cols);
    for (std::size_t r = 0; r < rows; ++r) std::copy_n(values.data() + (r + top) * wc + left, cols, out.data() + r * cols);
    return out;
}

}  // namespace velmora::hydrology
