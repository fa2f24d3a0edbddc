#include "algorithms/hydrology/fill.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/min_heap.hpp"
#include "core/neighbors.hpp"

namespace velmora::hydrology {

namespace {

enum State : std::uint8_t { Open, Reached, Final };

// The filled surface is computed in Dijkstra order on the tentative level: a
// cell is final when popped, and its level then reaches each open neighbour
// n as max(z(n), level + increment), keeping the least such candidate. As
// every candidate is at least the level it comes from, a cell's final level
// is the least candidate over all its usable neighbours' final levels: the
// greatest solution of the filling equation, which a sweep-by-sweep
// iteration from above reaches too, with the same additions bit for bit, but
// only after as many sweeps as the longest filled path needs.
class Filler {
public:
    Filler(const core::Raster<double>& dem, std::span<double> level, double step)
        : dem_(dem), level_(level), rows_(dem.rows()), cols_(dem.cols()), state_(level.size(), Open) {
        for (std::size_t k = 0; k < 8; ++k) increment_[k] = step * core::kScanOrder[k].distance;
    }

    // An outlet: final at its own level.
    void seed(std::size_t i) {
        state_[i] = Final;
        outlet_.push_back(i);
        ready_.push(level_[i], i);
    }

    bool is_open(std::size_t i) const { return state_[i] == Open; }

    void flood() {
        while (!ready_.empty()) {
            const core::HeapEntry e = ready_.pop();
            // An entry whose cell has since been reached at a lower level is
            // stale (a NaN level, from a non-finite increment, is never final).
            if (e.key != level_[e.cell]) continue;
            state_[e.cell] = Final;
            reach_neighbours(e.cell);
        }
    }

    const std::vector<std::size_t>& outlets() const { return outlet_; }

private:
    void reach_neighbours(std::size_t cell) {
        const std::size_t r = cell / cols_, c = cell % cols_;
        const double from = level_[cell];
        for (std::size_t k = 0; k < 8; ++k) {
            const auto n = core::step_to(r, c, core::kScanOrder[k], rows_, cols_);
            if (!n || state_[*n] == Final || std::isnan(dem_.data()[*n])) continue;
            const double z = dem_.data()[*n];
            const double t = from + increment_[k];
            const double candidate = z >= t ? z : t;
            if (state_[*n] == Open || candidate < level_[*n]) {
                state_[*n] = Reached;
                level_[*n] = candidate;
                ready_.push(candidate, *n);
            }
        }
    }

    const core::Raster<double>& dem_;
    std::span<double> level_;
    std::size_t rows_, cols_;
    std::vector<std::uint8_t> state_;
    double increment_[8];
    core::MinHeap ready_;
    std::vector<std::size_t> outlet_;
};

}  // namespace

core::Raster<double> fill_sinks(const core::Raster<double>& dem, double min_slope) {
    const std::size_t rows = dem.rows(), cols = dem.cols();
    core::Buffer<double> level(dem.data().begin(), dem.data().end());
    auto result = [&] {
        auto out = dem.with_same_meta(std::move(level));
        out.set_nodata(dem.nodata());
        return out;
    };
    if (rows < 3 || cols < 3) return result();

    const double step = min_slope * dem.cell_size();
    // With a non-finite increment only the outlets keep a level; the flood
    // still runs (without increments) to tell which cells are outlets.
    Filler filler(dem, level, std::isfinite(step) ? step : 0.0);
    // Outlets: the ring and the cells equal to the nodata value (NaN cells are
    // never used); then the cut-off regions' cells next to a missing cell.
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            const std::size_t i = r * cols + c;
            const double z = dem.data()[i];
            const bool ring = r == 0 || c == 0 || r + 1 == rows || c + 1 == cols;
            if (!std::isnan(z) && (ring || dem.is_nodata(z))) filler.seed(i);
        }
    }
    filler.flood();
    bool cut_off = false;
    for (std::size_t r = 1; r + 1 < rows; ++r) {
        for (std::size_t c = 1; c + 1 < cols; ++c) {
            const std::size_t i = r * cols + c;
            if (!filler.is_open(i) || dem.is_nodata(dem.data()[i])) continue;
            for (const core::NeighbourStep& s : core::kScanOrder) {
                const auto n = core::step_to(r, c, s, rows, cols);
                if (n && dem.is_nodata(dem.data()[*n])) {
                    filler.seed(i);
                    cut_off = true;
                    break;
                }
            }
        }
    }
    if (cut_off) filler.flood();

    if (!std::isfinite(step)) {
        // No increment is a number: only the outlets have a level.
        std::vector<std::uint8_t> outlet(level.size());
        for (const std::size_t i : filler.outlets()) outlet[i] = 1;
        for (std::size_t i = 0; i < level.size(); ++i)
            if (!outlet[i] && !dem.is_nodata(dem.data()[i])) level[i] = core::kNaN;
    }
    return result();
}

}  // namespace velmora::hydrology
