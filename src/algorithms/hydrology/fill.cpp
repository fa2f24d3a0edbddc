#include "algorithms/hydrology/fill.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "algorithms/hydrology/priority_flood.hpp"
#include "core/fifo.hpp"
#include "core/framed.hpp"
#include "core/min_heap.hpp"
#include "core/parallel.hpp"
#include "core/neighbors.hpp"
#include "core/stop.hpp"

namespace velmora::hydrology {

namespace {

// Open: not reached (its level is its own value). AtOwn: reached at its own
// value, which no candidate can undercut. Raised: reached above its own value
// by a neighbour's level plus an increment, which a later candidate may
// lower. Final: taken.
enum State : std::uint8_t { Open, AtOwn, Raised, Final };

constexpr std::size_t kNone = SIZE_MAX;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The filled surface is computed in Dijkstra order on the tentative level: a
// cell is final when popped, and its level then reaches each open neighbour
// n as max(z(n), level + increment), keeping the least such candidate. As
// every candidate is at least the level it comes from, a cell's final level
// is the least candidate over all its usable neighbours' final levels: the
// greatest solution of the filling equation, which a sweep-by-sweep
// iteration from above reaches too, with the same additions bit for bit, but
// only after as many sweeps as the longest filled path needs.
//
// The grid is held with a frame of one final cell around it, so that a
// neighbour is an index offset away and never needs a bounds test; the
// levels' framed grid becomes the result in place.
class Filler {
public:
    Filler(const core::Raster<double>& dem, double step)
        : dem_(dem), rows_(dem.rows()), cols_(dem.cols()), width_(cols_ + 2), level_((rows_ + 2) * width_),
          state_((rows_ + 2) * width_) {
        for (std::size_t k = 0; k < 8; ++k) {
            offset_[k] = core::kScanOrder[k].dr * static_cast<std::ptrdiff_t>(width_) + core::kScanOrder[k].dc;
            increment_[k] = step * core::kScanOrder[k].distance;
        }
        // Row by row in parallel (the first touch of the grids' pages is much
        // of the cost): the frame final at level 0; NaN cells final from the
        // start, never pushed, never used; the others open at their own value.
        core::parallel_for(rows_ + 2, core::row_grain(width_), [&](std::size_t framed_row) {
            double* level = level_.data() + framed_row * width_;
            std::uint8_t* state = state_.data() + framed_row * width_;
            if (framed_row == 0 || framed_row == rows_ + 1) {
                std::fill_n(level, width_, 0.0);
                std::fill_n(state, width_, std::uint8_t{Final});
                return;
            }
            level[0] = level[width_ - 1] = 0.0;
            state[0] = state[width_ - 1] = Final;
            const double* z = dem.row(framed_row - 1);
            for (std::size_t c = 0; c < cols_; ++c) {
                level[c + 1] = z[c];
                state[c + 1] = std::isnan(z[c]) ? Final : Open;
            }
        });
    }

    std::size_t at(std::size_t r, std::size_t c) const { return (r + 1) * width_ + c + 1; }
    bool is_open(std::size_t i) const { return state_[i] == Open; }

    // An outlet: final at its own level.
    void seed(std::size_t i) {
        state_[i] = Final;
        outlet_.push_back(i);
        ready_.push(level_[i], i);
    }

    void flood() {
        for (core::StopCounter stop;; stop()) {
            const core::HeapEntry e = next();
            if (e.cell == kNone) return;
            // An entry whose cell has since been reached at a lower level is
            // stale (a NaN level is never taken).
            if (e.key != level_[e.cell]) continue;
            state_[e.cell] = Final;
            if (taken_) taken_->push_back(e.cell);
            const double from = level_[e.cell];
            for (std::size_t k = 0; k < 8; ++k) {
                const std::size_t n = e.cell + static_cast<std::size_t>(offset_[k]);
                const State state = static_cast<State>(state_[n]);
                if (state == Final || state == AtOwn) continue;
                const double t = from + increment_[k];
                // An open cell's level is still its own value.
                if (state == Raised && !(t < level_[n])) continue;
                const double z = state == Open ? level_[n] : own_value(n);
                const double candidate = z >= t ? z : t;
                if (state == Raised && !(candidate < level_[n])) continue;
                level_[n] = candidate;
                if (z >= t) {
                    state_[n] = AtOwn;
                    ready_.push(candidate, n);
                } else {
                    state_[n] = Raised;
                    raised_[core::kScanOrder[k].distance == 1.0 ? 0 : 1].push({candidate, n});
                }
            }
        }
    }

    // The entry with the lowest level among the heap and the two queues (of
    // cells raised by an orthogonal or a diagonal step), removed; kNone when
    // all are empty. A raised level is the current lowest level plus one of
    // the two increments, so each queue's levels only grow along it: its
    // front is its least entry, and raised cells need no heap.
    core::HeapEntry next() {
        std::size_t best = 2;  // the heap
        double key = ready_.empty() ? kInfinity : ready_.top().key;
        bool any = !ready_.empty();
        for (std::size_t q = 0; q < 2; ++q) {
            if (raised_[q].empty()) continue;
            const double k = raised_[q].front().key;
            if (!any || k < key) best = q, key = k, any = true;
        }
        if (!any) return {0.0, kNone};
        if (best == 2) return ready_.pop();
        return raised_[best].pop();
    }

    // The levels, rows x cols, taken out of the filler; with `outlets_only`,
    // NaN for every used cell that is not an outlet.
    core::Buffer<double> take_levels(bool outlets_only) && {
        if (outlets_only) {
            std::vector<std::uint8_t> outlet(level_.size());
            for (const std::size_t i : outlet_) outlet[i] = 1;
            for (std::size_t r = 0; r < rows_; ++r)
                for (std::size_t c = 0; c < cols_; ++c)
                    if (!outlet[at(r, c)] && !std::isnan(dem_(r, c))) level_[at(r, c)] = core::kNaN;
        }
        core::unframe_in_place(level_, rows_, cols_);
        return std::move(level_);
    }

    // Where flood() records the cells it takes, in the order it takes them.
    void record_into(core::Buffer<std::size_t>* taken) { taken_ = taken; }

private:
    // The own value of a framed cell, from the DEM (needed only when a raised
    // cell is lowered, so not kept per cell).
    double own_value(std::size_t i) const { return dem_(i / width_ - 1, i % width_ - 1); }

    const core::Raster<double>& dem_;
    std::size_t rows_, cols_, width_;
    core::Buffer<double> level_;  // big blocks come from the core cache
    core::Buffer<std::uint8_t> state_;
    std::array<std::ptrdiff_t, 8> offset_{};
    std::array<double, 8> increment_{};
    core::MinHeap ready_;
    std::array<core::Fifo<core::HeapEntry>, 2> raised_;
    std::vector<std::size_t> outlet_;
    core::Buffer<std::size_t>* taken_ = nullptr;
};

}  // namespace

core::Raster<double> fill_sinks(const core::Raster<double>& dem, double min_slope) {
    return fill_sinks(dem, min_slope, nullptr);
}

core::Raster<double> fill_sinks(const core::Raster<double>& dem, double min_slope, core::Buffer<std::size_t>* taken) {
    const std::size_t rows = dem.rows(), cols = dem.cols();
    if (taken) taken->clear();
    auto result = [&](core::Buffer<double> level) {
        auto out = dem.with_same_meta(std::move(level));
        out.set_nodata(dem.nodata());
        return out;
    };
    if (rows < 3 || cols < 3) return result(core::Buffer<double>(dem.data().begin(), dem.data().end()));

    const double step = min_slope * dem.cell_size();
    // With a non-finite increment only the outlets keep a level; the flood
    // still runs (without increments) to tell which cells are outlets.
    Filler filler(dem, std::isfinite(step) ? step : 0.0);
    if (taken) {
        taken->reserve(dem.size());
        filler.record_into(taken);
    }
    // Outlets: the ring and the cells equal to the nodata value (NaN cells are
    // never used); then the cut-off regions' cells next to a missing cell.
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            const double z = dem(r, c);
            const bool ring = r == 0 || c == 0 || r + 1 == rows || c + 1 == cols;
            if (!std::isnan(z) && (ring || dem.is_nodata(z))) filler.seed(filler.at(r, c));
        }
    }
    filler.flood();
    bool cut_off = false;
    for (std::size_t r = 1; r + 1 < rows; ++r) {
        for (std::size_t c = 1; c + 1 < cols; ++c) {
            if (!filler.is_open(filler.at(r, c)) || !next_to_missing(dem, r, c)) continue;
            filler.seed(filler.at(r, c));
            cut_off = true;
        }
    }
    if (cut_off) filler.flood();
    return result(std::move(filler).take_levels(!std::isfinite(step)));
}

core::Buffer<double> fill_sinks_tile(const core::Raster<double>& window, std::size_t top, std::size_t left,
                                     std::size_t rows, std::size_t cols, std::span<const double> fixed,
                                     std::span<const std::uint8_t> outlet, double step) {
    const std::size_t wr = window.rows(), wc = window.cols();
    auto inside = [&](std::size_t r, std::size_t c) { return r >= top && c >= left && r < top + rows && c < left + cols; };
    // The neighbours' cells hold their levels: final from the start, they are
    // seeds like outlets (their own values are never read).
    core::Buffer<double> cells(window.data().begin(), window.data().end());
    for (std::size_t r = 0; r < wr; ++r)
        for (std::size_t c = 0; c < wc; ++c)
            if (!inside(r, c)) cells[r * wc + c] = fixed[r * wc + c];
    const auto grid = *core::Raster<double>::from_vec(std::move(cells), wr, wc);
    Filler filler(grid, step);
    for (std::size_t r = 0; r < wr; ++r)
        for (std::size_t c = 0; c < wc; ++c) {
            const bool seed = inside(r, c) ? outlet[(r - top) * cols + (c - left)] != 0 : !std::isnan(grid(r, c));
            if (seed && !std::isnan(grid(r, c))) filler.seed(filler.at(r, c));
        }
    filler.flood();
    const core::Buffer<double> levels = std::move(filler).take_levels(false);
    core::Buffer<double> out(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        std::copy_n(levels.data() + (r + top) * wc + left, cols, out.data() + r * cols);
    return out;
}

}  // namespace velmora::hydrology
