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

// Open: not reached (its level is its own value). Raised: reached above its
// own value by a neighbour's level plus an increment, which a later
// candidate may lower. AtOwn: reached at its own value, which no candidate
// can undercut. Final: taken. Lowering: taken, then offered a lower level
// from another part of the grid, which a later candidate may lower further.
// Lowered: final again at the lower level. Wall: never used (the frame,
// missing cells). A flood passes over every state from AtOwn on.
enum State : std::uint8_t { Open, Raised, AtOwn, Final, Lowering, Lowered, Wall };

constexpr std::size_t kNone = SIZE_MAX;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Rows of a part at the least: a part's seam costs about one row's worth of
// extra work, and a thin part would spend more on its seams than on its cells.
constexpr std::size_t kMinPartRows = 64;

// How far ahead a pass over a list of cells asks for the cells' data: the
// lists follow the flood, so their cells are scattered over the grid, and a
// pass that waited for each in turn would wait on memory most of its time.
constexpr std::size_t kAhead = 16;

// One flood's frontier: the cells reached and not yet taken, the framed
// indices [lo, hi) it may take, where it lists the cells it takes, and the
// outlets it was seeded with.
struct Front {
    std::size_t lo = 0, hi = SIZE_MAX;
    core::MinHeap ready;
    std::array<core::Fifo<core::HeapEntry>, 2> raised;
    core::Buffer<std::size_t>* taken = nullptr;
    std::vector<std::size_t> outlets;
};

// The filled surface is computed in Dijkstra order on the tentative level: a
// cell is final when popped, and its level then reaches each open neighbour
// n as max(z(n), level + increment), keeping the least such candidate. As
// every candidate is at least the level it comes from, a cell's final level
// is the least candidate over all its usable neighbours' final levels: the
// greatest solution of the filling equation, which a sweep-by-sweep
// iteration from above reaches too, with the same additions bit for bit, but
// only after as many sweeps as the longest filled path needs.
//
// That solution does not depend on the order in which cells are taken, which
// lets the grid be flooded in parts of whole rows at once: each part as if
// the grid ended at its seams, which gives every cell a level at least its
// true one (fewer ways out), then the levels crossing the seams lower what
// they can, lowest first, as in the flood itself (see lower_across).
//
// The grid is held with a frame of one wall cell around it, so that a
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
        // of the cost): the frame and the NaN cells walls, the others open at
        // their own value.
        core::parallel_for(rows_ + 2, core::row_grain(width_), [&](std::size_t framed_row) {
            double* level = level_.data() + framed_row * width_;
            std::uint8_t* state = state_.data() + framed_row * width_;
            if (framed_row == 0 || framed_row == rows_ + 1) {
                std::fill_n(level, width_, 0.0);
                std::fill_n(state, width_, std::uint8_t{Wall});
                return;
            }
            level[0] = level[width_ - 1] = 0.0;
            state[0] = state[width_ - 1] = Wall;
            const double* z = dem.row(framed_row - 1);
            for (std::size_t c = 0; c < cols_; ++c) {
                level[c + 1] = z[c];
                state[c + 1] = std::isnan(z[c]) ? Wall : Open;
            }
        });
    }

    std::size_t at(std::size_t r, std::size_t c) const { return (r + 1) * width_ + c + 1; }
    bool is_open(std::size_t i) const { return state_[i] == Open; }

    // An outlet: final at its own level.
    void seed(Front& f, std::size_t i) {
        state_[i] = Final;
        f.outlets.push_back(i);
        f.ready.push(level_[i], i);
    }

    // Floods from the outlets of the ring and the nodata cells, listing the
    // cells taken in `taken` (if given) by rising level.
    void flood_from_outlets(core::Buffer<std::size_t>* taken) {
        const std::size_t most = std::max<std::size_t>(1, rows_ / kMinPartRows);
        std::vector<Front> fronts(std::min<std::size_t>(most, 64));  // at most one per thread is used
        std::vector<core::Buffer<std::size_t>> lists(taken ? fronts.size() : 0);
        std::size_t parts = 1;
        core::parallel_parts(fronts.size(), [&](std::size_t p, std::size_t n) {
            if (p == 0) parts = n;
            const std::size_t first = p * rows_ / n, end = (p + 1) * rows_ / n;
            Front& f = fronts[p];
            if (n > 1) f.lo = at(first, 0) - 1, f.hi = at(end, 0) - 1;
            if (taken) {
                f.taken = n > 1 ? &lists[p] : taken;
                f.taken->reserve((end - first) * cols_);
            }
            seed_outlets(f, first, end);
            flood(f);
        });
        for (const Front& f : fronts) outlet_.insert(outlet_.end(), f.outlets.begin(), f.outlets.end());
        if (parts == 1) return;
        std::vector<std::size_t> seams;
        for (std::size_t p = 1; p < parts; ++p) seams.push_back(p * rows_ / parts);
        core::Buffer<std::size_t> lowered;
        lower_across(seams, taken ? &lowered : nullptr);
        if (!taken) return;
        lists.resize(parts);
        list_settled(std::move(lists), std::move(lowered), *taken);
    }

    // Floods the regions cut off from the other outlets by NaN cells from
    // their cells next to a missing cell, appending the cells taken to
    // `taken` (if given) by rising level.
    void flood_cut_off(core::Buffer<std::size_t>* taken) {
        Front f;
        f.taken = taken;
        for (std::size_t r = 1; r + 1 < rows_; ++r) {
            core::stop_point();
            for (std::size_t c = 1; c + 1 < cols_; ++c)
                if (is_open(at(r, c)) && next_to_missing(dem_, r, c)) seed(f, at(r, c));
        }
        if (f.outlets.empty()) return;
        outlet_.insert(outlet_.end(), f.outlets.begin(), f.outlets.end());
        flood(f);
    }

    // Takes the front's cells lowest level first until none is left,
    // reaching their neighbours within its rows.
    void flood(Front& f) {
        for (core::StopCounter stop;; stop()) {
            const core::HeapEntry e = next(f);
            if (e.cell == kNone) return;
            // An entry whose cell has since been reached at a lower level is
            // stale (a NaN level is never taken).
            if (e.key != level_[e.cell]) continue;
            state_[e.cell] = Final;
            if (f.taken) f.taken->push_back(e.cell);
            const double from = level_[e.cell];
            for (std::size_t k = 0; k < 8; ++k) {
                const std::size_t n = e.cell + static_cast<std::size_t>(offset_[k]);
                if (n - f.lo >= f.hi - f.lo) continue;  // beyond the part's seam
                const State state = static_cast<State>(state_[n]);
                if (state >= AtOwn) continue;
                const double t = from + increment_[k];
                // An open cell's level is still its own value.
                if (state == Raised && !(t < level_[n])) continue;
                const double z = state == Open ? level_[n] : own_value(n);
                const double candidate = z >= t ? z : t;
                if (state == Raised && !(candidate < level_[n])) continue;
                level_[n] = candidate;
                if (z >= t) {
                    state_[n] = AtOwn;
                    f.ready.push(candidate, n);
                } else {
                    state_[n] = Raised;
                    f.raised[core::kScanOrder[k].distance == 1.0 ? 0 : 1].push({candidate, n});
                }
            }
        }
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

private:
    // The outlets of grid rows [first, end): cells of the ring and cells
    // equal to the nodata value (NaN cells are never used).
    void seed_outlets(Front& f, std::size_t first, std::size_t end) {
        for (std::size_t r = first; r < end; ++r) {
            core::stop_point();
            for (std::size_t c = 0; c < cols_; ++c) {
                const double z = dem_(r, c);
                const bool ring = r == 0 || c == 0 || r + 1 == rows_ || c + 1 == cols_;
                if (!std::isnan(z) && (ring || dem_.is_nodata(z))) seed(f, at(r, c));
            }
        }
    }

    // The entry with the lowest level among the heap and the two queues (of
    // cells raised by an orthogonal or a diagonal step), removed; kNone when
    // all are empty. A raised level is the current lowest level plus one of
    // the two increments, so each queue's levels only grow along it: its
    // front is its least entry, and raised cells need no heap.
    static core::HeapEntry next(Front& f) {
        std::size_t best = 2;  // the heap
        double key = f.ready.empty() ? kInfinity : f.ready.top().key;
        bool any = !f.ready.empty();
        for (std::size_t q = 0; q < 2; ++q) {
            if (f.raised[q].empty()) continue;
            const double k = f.raised[q].front().key;
            if (!any || k < key) best = q, key = k, any = true;
        }
        if (!any) return {0.0, kNone};
        if (best == 2) return f.ready.pop();
        return f.raised[best].pop();
    }

    // After the parts' floods, every level is at least the whole grid's
    // (each part had fewer ways out), and each part's levels solve the
    // filling equation within it. The levels of the cells beside each seam
    // are offered across it; a candidate below a cell's level (or reaching a
    // cell its part never reached) lowers it, and the lowered level is
    // offered on to every neighbour. Taking candidates lowest first, as the
    // flood does, settles each lowered cell once, at its final level, and
    // touches only the cells whose way out crosses a seam. `lowered` lists
    // them by rising level.
    void lower_across(std::span<const std::size_t> seams, core::Buffer<std::size_t>* lowered) {
        Front f;
        const auto down = static_cast<std::ptrdiff_t>(width_);
        for (const std::size_t r : seams) {  // between grid rows r - 1 and r
            for (std::size_t c = 0; c < cols_; ++c) {
                offer_across(at(r - 1, c), down, f);
                offer_across(at(r, c), -down, f);
            }
        }
        for (core::StopCounter stop;; stop()) {
            const core::HeapEntry e = next(f);
            if (e.cell == kNone) return;
            if (state_[e.cell] != Lowering || e.key != level_[e.cell]) continue;  // stale
            state_[e.cell] = Lowered;
            if (lowered) lowered->push_back(e.cell);
            for (std::size_t k = 0; k < 8; ++k) offer(e.cell, k, f, false);
        }
    }

    // Offers a taken cell's level to its three neighbours in the row `step`
    // away (the other side of a seam).
    void offer_across(std::size_t i, std::ptrdiff_t step, Front& f) {
        if (state_[i] != Final) return;  // a wall, or not reached in its part
        for (std::size_t k = 0; k < 8; ++k)
            if (offset_[k] - step >= -1 && offset_[k] - step <= 1) offer(i, k, f, true);
    }

    // Whether a level lowers cell n: it is below n's level, or n was never
    // reached.
    bool lowers(double level, std::size_t n) const { return state_[n] == Open || level < level_[n]; }

    // Offers taken cell i's level to its neighbour k: max(own value, level +
    // increment), the flood's candidate. One that lowers the neighbour
    // becomes its tentative level and, as in the flood, a raised one joins
    // its step's queue, unless `seeding` (seeds come in any order, so all go
    // to the heap).
    void offer(std::size_t i, std::size_t k, Front& f, bool seeding) {
        const std::size_t n = i + static_cast<std::size_t>(offset_[k]);
        if (state_[n] == Wall) return;
        const double t = level_[i] + increment_[k];
        if (!lowers(t, n)) return;  // the candidate is at least t
        const double z = state_[n] == Open ? level_[n] : own_value(n);
        const double candidate = z >= t ? z : t;
        if (!lowers(candidate, n)) return;
        level_[n] = candidate;
        state_[n] = Lowering;
        if (z >= t || seeding)
            f.ready.push(candidate, n);
        else
            f.raised[core::kScanOrder[k].distance == 1.0 ? 0 : 1].push({candidate, n});
    }

    // The parts' lists without the cells lowered since, and the lowered
    // cells, each by rising level, merged into `taken`.
    void list_settled(std::vector<core::Buffer<std::size_t>> lists, core::Buffer<std::size_t> lowered,
                      core::Buffer<std::size_t>& taken) const {
        core::parallel_for(lists.size(), 1, [&](std::size_t p) {
            auto& list = lists[p];
            std::size_t kept = 0;
            for (std::size_t i = 0; i < list.size(); ++i) {
                core::stop_point_every<65536>(i);
                if (i + kAhead < list.size()) __builtin_prefetch(state_.data() + list[i + kAhead]);
                if (state_[list[i]] != Lowered) list[kept++] = list[i];
            }
            list.resize(kept);
        });
        lists.push_back(std::move(lowered));
        merge_by_level(lists, taken);
    }

    // Merges lists of cells, each by rising level, into `out` by rising
    // level. The threads take slices of levels, split at levels of the
    // longest list.
    void merge_by_level(const std::vector<core::Buffer<std::size_t>>& lists, core::Buffer<std::size_t>& out) const {
        std::size_t total = 0, longest = 0;
        for (std::size_t l = 0; l < lists.size(); ++l) {
            total += lists[l].size();
            if (lists[l].size() > lists[longest].size()) longest = l;
        }
        out.resize(total);
        const auto below = [&](std::size_t cell, double level) { return level_[cell] < level; };
        core::parallel_parts(std::max<std::size_t>(1, total >> 20), [&](std::size_t p, std::size_t parts) {
            // Slice p: levels from the longest list's p-th split point to the next.
            const auto bound = [&](const core::Buffer<std::size_t>& list, std::size_t q) -> std::size_t {
                if (q == 0) return 0;
                if (q == parts) return list.size();
                const double split = level_[lists[longest][q * lists[longest].size() / parts]];
                return static_cast<std::size_t>(std::lower_bound(list.begin(), list.end(), split, below) - list.begin());
            };
            std::vector<std::size_t> next, end;
            std::vector<double> head;  // the level of each list's next cell
            std::size_t o = 0;
            for (const auto& list : lists) {
                next.push_back(bound(list, p));
                end.push_back(bound(list, p + 1));
                head.push_back(next.back() < end.back() ? level_[list[next.back()]] : kInfinity);
                o += next.back();
            }
            for (;; ++o) {
                core::stop_point_every<65536>(o);
                std::size_t best = kNone;
                for (std::size_t l = 0; l < lists.size(); ++l)
                    if (next[l] < end[l] && (best == kNone || head[l] < head[best])) best = l;
                if (best == kNone) return;
                const auto& list = lists[best];
                std::size_t& i = next[best];
                out[o] = list[i++];
                if (i + kAhead < end[best]) __builtin_prefetch(level_.data() + list[i + kAhead]);
                if (i < end[best]) head[best] = level_[list[i]];
            }
        });
    }

    // The own value of a framed cell, from the DEM (needed only when a
    // reached cell is lowered, so not kept per cell).
    double own_value(std::size_t i) const { return dem_(i / width_ - 1, i % width_ - 1); }

    const core::Raster<double>& dem_;
    std::size_t rows_, cols_, width_;
    core::Buffer<double> level_;  // big blocks come from the core cache
    core::Buffer<std::uint8_t> state_;
    std::array<std::ptrdiff_t, 8> offset_{};
    std::array<double, 8> increment_{};
    std::vector<std::size_t> outlet_;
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
    filler.flood_from_outlets(taken);
    filler.flood_cut_off(taken);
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
    Front front;
    for (std::size_t r = 0; r < wr; ++r)
        for (std::size_t c = 0; c < wc; ++c) {
            const bool seed = inside(r, c) ? outlet[(r - top) * cols + (c - left)] != 0 : !std::isnan(grid(r, c));
            if (seed && !std::isnan(grid(r, c))) filler.seed(front, filler.at(r, c));
        }
    filler.flood(front);
    const core::Buffer<double> levels = std::move(filler).take_levels(false);
    core::Buffer<double> out(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        std::copy_n(levels.data() + (r + top) * wc + left, cols, out.data() + r * cols);
    return out;
}

}  // namespace velmora::hydrology
