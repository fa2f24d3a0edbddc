#include "algorithms/hydrology/breach.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "algorithms/hydrology/priority_flood.hpp"
#include "core/min_heap.hpp"
#include "core/neighbors.hpp"
#include "core/stop.hpp"

namespace velmora::hydrology {

namespace {

constexpr double kUnreached = std::numeric_limits<double>::max();
constexpr double kFloodStep = 1e-5;

// Interior cells (row-major order) that are valid and have no strictly lower
// neighbour. Missing neighbours compare false and so never disqualify a cell;
// cells of a flat are all pits.
std::vector<std::size_t> find_pits(const core::Raster<double>& dem) {
    std::vector<std::size_t> pits;
    const std::size_t rows = dem.rows(), cols = dem.cols();
    if (rows < 3 || cols < 3) return pits;
    const double* z = dem.data().data();
    for (std::size_t r = 1; r + 1 < rows; ++r) {
        for (std::size_t c = 1; c + 1 < cols; ++c) {
            const std::size_t i = r * cols + c;
            const double v = z[i];
            if (dem.is_nodata(v)) continue;
            bool lower = false;
            for (const auto& s : core::kScanOrder) {
                const std::size_t n = (r + s.dr) * cols + (c + s.dc);
                if (z[n] < v) {
                    lower = true;
                    break;
                }
            }
            if (!lower) pits.push_back(i);
        }
    }
    return pits;
}

// The search state of one pit over the whole grid, allocated once per call
// and reset after each pit only where that pit's search wrote: a search
// usually stays near its depression, so clearing whole grids per pit would
// cost far more than the searches on a DEM with many small pits. `Index`
// holds cell indices and path lengths (both below the number of cells).
//
// A cell's state byte says whether its node holds anything: a fresh cell
// counts as unreached (cost the largest finite double) without its node being
// written, so the node grid is never initialised as a whole, and only the
// state bytes of the cells a search touched are cleared after it.
template <class Index>
class PitSearch {
public:
    PitSearch(const core::Raster<double>& dem, std::span<double> w, double max_depth, std::uint64_t max_length)
        : dem_(dem),
          w_(w),
          rows_(dem.rows()),
          cols_(dem.cols()),
          max_depth_(max_depth),
          max_length_(max_length),
          has_nodata_(dem.nodata().has_value()),
          node_(w.size()),
          state_(w.size(), kFresh) {}

    void breach(std::size_t pit) {
        const double p = w_[pit];
        if (std::isnan(p)) return;
        reach(pit, 0.0, pit, 0);
        while (!heap_.empty()) {
            stop_();
            const std::size_t cell = heap_.pop().cell;
            if (state_[cell] == kVisited) continue;
            state_[cell] = kVisited;
            if (cell != pit && (on_ring(cell) || p > w_[cell])) {
                lower_path(pit, cell, p);
                break;
            }
            // Path lengths stay below the number of cells, so the comparison
            // in 64 bits cannot wrap.
            const Node here = node_[cell];
            if (static_cast<std::uint64_t>(here.length) >= max_length_) continue;
            expand(cell, here, p);
        }
        reset();
    }

private:
    enum : std::uint8_t { kFresh, kReached, kVisited };

    struct Node {
        double cost;
        Index link;    // the cell this one was reached from
        Index length;  // steps from the pit
    };

    bool on_ring(std::size_t cell) const noexcept {
        const std::size_t r = cell / cols_, c = cell % cols_;
        return r == 0 || c == 0 || r + 1 == rows_ || c + 1 == cols_;
    }

    void reach(std::size_t cell, double cost, std::size_t from, Index length) {
        if (state_[cell] == kFresh) {
            touched_.push_back(static_cast<Index>(cell));
            state_[cell] = kReached;
        }
        node_[cell] = Node{cost, static_cast<Index>(from), length};
        heap_.push(cost, cell);
    }

    void expand(std::size_t cell, const Node& here, double p) {
        const std::size_t r = cell / cols_, c = cell % cols_;
        const double* z = dem_.data().data();
        const Index next_length = static_cast<Index>(here.length + 1);
        for (const auto& s : core::kScanOrder) {
            const auto n = core::step_to(r, c, s, rows_, cols_);
            if (!n) continue;
            const std::uint8_t state = state_[*n];
            if (state == kVisited) continue;
            const double v = w_[*n];
            // Lowering never writes NaN, so without a nodata value the
            // working grid alone tells the missing cells.
            if (has_nodata_ ? dem_.is_nodata(z[*n]) : std::isnan(v)) continue;
            // The neighbour's height above the pit, none when it is at or
            // below it (also when both are the same infinity).
            const double rise = v > p ? (v - p) * s.distance : 0.0;
            const double cost = here.cost + rise;
            const double known = state == kFresh ? kUnreached : node_[*n].cost;
            if (known > cost) reach(*n, cost, cell, next_length);
        }
    }

    // Lowers the cells after the pit up to and including the outlet onto the
    // straight profile from the pit's level p to the outlet's level, each by
    // at most max_depth.
    void lower_path(std::size_t pit, std::size_t outlet, double p) {
        path_.clear();
        for (std::size_t cell = outlet; cell != pit; cell = node_[cell].link) path_.push_back(static_cast<Index>(cell));
        const double o = w_[outlet];
        const std::size_t n = path_.size();
        const double steps = static_cast<double>(n + 1);
        for (std::size_t i = 1; i <= n; ++i) {
            double& z = w_[path_[n - i]];
            const double target = p + (static_cast<double>(i) / steps) * (o - p);
            if (z > target && z - target <= max_depth_) z = target;
        }
    }

    void reset() {
        for (const Index cell : touched_) state_[cell] = kFresh;
        touched_.clear();
        heap_.clear();
    }

    const core::Raster<double>& dem_;
    std::span<double> w_;
    std::size_t rows_, cols_;
    double max_depth_;
    std::uint64_t max_length_;
    bool has_nodata_;
    core::Buffer<Node> node_;  // valid where the state is not fresh
    std::vector<std::uint8_t> state_;
    std::vector<Index> touched_;
    std::vector<Index> path_;
    core::MinHeap heap_;
    core::StopCounter<> stop_;  // shared by the searches: most pits' are short
};

template <class Index>
void breach_pits(const core::Raster<double>& dem, std::span<double> w, const std::vector<std::size_t>& pits,
                 double max_depth, std::uint64_t max_length) {
    PitSearch<Index> search(dem, w, max_depth, max_length);
    for (const std::size_t pit : pits) search.breach(pit);
}

}  // namespace

core::Raster<double> breach_depressions(const core::Raster<double>& dem, double max_depth, std::uint64_t max_length,
                                        bool fill) {
    const auto in = dem.data();
    core::Raster<double> out = dem.with_same_meta(core::Buffer<double>(in.begin(), in.end()));
    out.set_nodata(dem.nodata());
    const std::span<double> w = out.mutable_data();

    const std::vector<std::size_t> pits = find_pits(dem);
    if (!pits.empty()) {
        if (w.size() <= std::numeric_limits<std::uint32_t>::max())
            breach_pits<std::uint32_t>(dem, w, pits, max_depth, max_length);
        else
            breach_pits<std::uint64_t>(dem, w, pits, max_depth, max_length);
    }
    if (fill) flood_from_outlets(w, dem, kFloodStep);
    return out;
}

}  // namespace velmora::hydrology
