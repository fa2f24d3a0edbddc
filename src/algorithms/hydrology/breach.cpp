#include "algorithms/hydrology/breach.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "algorithms/hydrology/priority_flood.hpp"
#include "core/framed.hpp"
#include "core/min_heap.hpp"
#include "core/neighbors.hpp"
#include "core/stop.hpp"

namespace velmora::hydrology {

namespace {

constexpr double kUnreached = std::numeric_limits<double>::max();
constexpr double kFloodStep = 1e-5;

// Whether interior cell (r, c) is a pit: valid, with no strictly lower
// neighbour. Missing neighbours compare false and so never disqualify a cell;
// cells of a flat are all pits. Pits are told from the DEM as given, which
// breaching never changes, so asking in row-major order while breaching lists
// them as they were before anything was lowered.
bool is_pit(const core::Raster<double>& dem, std::size_t r, std::size_t c) {
    const std::size_t cols = dem.cols();
    const double* z = dem.data().data();
    const double v = z[r * cols + c];
    if (dem.is_nodata(v)) return false;
    for (const auto& s : core::kScanOrder)
        if (z[(r + s.dr) * cols + (c + s.dc)] < v) return false;
    return true;
}

// The nodes of a search, in the order it reached them, kept in blocks of
// fixed size: a search across a large lake reaches millions of cells, and a
// growing array would hold its old and its new storage at once each time it
// grows. Blocks stay allocated from one search to the next.
template <class Node>
class NodeStore {
public:
    std::size_t size() const noexcept { return size_; }
    Node& operator[](std::size_t i) noexcept { return blocks_[i >> kShift][i & kMask]; }

    void push_back(const Node& node) {
        if (size_ >> kShift == blocks_.size()) blocks_.emplace_back(std::size_t{1} << kShift);
        (*this)[size_++] = node;
    }
    void clear() noexcept { size_ = 0; }

private:
    static constexpr unsigned kShift = 16;
    static constexpr std::size_t kMask = (std::size_t{1} << kShift) - 1;
    std::vector<std::vector<Node>> blocks_;
    std::size_t size_ = 0;
};

// The search state of one pit over the whole grid, allocated once per call
// and reset after each pit only where that pit's search wrote: a search
// usually stays near its depression, so clearing whole grids per pit would
// cost far more than the searches on a DEM with many small pits. `Index`
// holds cell indices and path lengths (both below the number of cells).
//
// The nodes of a search are kept side by side in the order it reached them,
// and each cell holds only its node's place (0 for a cell not reached): a
// grid of nodes would hold four times as much memory, and the pits' searches
// scattered over a large DEM would touch all of it.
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
          slot_(w.size(), 0) {}

    void breach(std::size_t pit) {
        const double p = w_[pit];
        if (std::isnan(p)) return;
        reach(pit, 0.0, pit, 0);
        while (!heap_.empty()) {
            stop_();
            const std::size_t cell = heap_.pop().cell;
            Node& node = node_of(cell);
            if (node.visited) continue;
            node.visited = true;
            if (cell != pit && (on_ring(cell) || p > w_[cell])) {
                lower_path(pit, cell, p);
                break;
            }
            // Path lengths stay below the number of cells, so the comparison
            // in 64 bits cannot wrap.
            if (static_cast<std::uint64_t>(node.length) >= max_length_) continue;
            expand(cell, node, p);
        }
        reset();
    }

private:
    struct Node {
        double cost;
        Index cell;
        Index link;    // the cell this one was reached from
        Index length;  // steps from the pit
        bool visited;
    };

    // The node of a cell the search has reached.
    Node& node_of(std::size_t cell) noexcept { return nodes_[slot_[cell] - 1]; }

    bool on_ring(std::size_t cell) const noexcept {
        const std::size_t r = cell / cols_, c = cell % cols_;
        return r == 0 || c == 0 || r + 1 == rows_ || c + 1 == cols_;
    }

    void reach(std::size_t cell, double cost, std::size_t from, Index length) {
        const Node node{cost, static_cast<Index>(cell), static_cast<Index>(from), length, false};
        Index& slot = slot_[cell];
        if (slot == 0) {
            nodes_.push_back(node);
            slot = static_cast<Index>(nodes_.size());
        } else {
            nodes_[slot - 1] = node;
        }
        heap_.push(cost, cell);
    }

    // `here` is taken by value: reaching a neighbour may move the nodes.
    void expand(std::size_t cell, const Node here, double p) {
        const std::size_t r = cell / cols_, c = cell % cols_;
        const double* z = dem_.data().data();
        const Index next_length = static_cast<Index>(here.length + 1);
        for (const auto& s : core::kScanOrder) {
            const auto n = core::step_to(r, c, s, rows_, cols_);
            if (!n) continue;
            const Index slot = slot_[*n];
            if (slot != 0 && nodes_[slot - 1].visited) continue;
            const double v = w_[*n];
            // Lowering never writes NaN, so without a nodata value the
            // working grid alone tells the missing cells.
            if (has_nodata_ ? dem_.is_nodata(z[*n]) : std::isnan(v)) continue;
            // The neighbour's height above the pit, none when it is at or
            // below it (also when both are the same infinity).
            const double rise = v > p ? (v - p) * s.distance : 0.0;
            const double cost = here.cost + rise;
            const double known = slot == 0 ? kUnreached : nodes_[slot - 1].cost;
            if (known > cost) reach(*n, cost, cell, next_length);
        }
    }

    // Lowers the cells after the pit up to and including the outlet onto the
    // straight profile from the pit's level p to the outlet's level, each by
    // at most max_depth.
    void lower_path(std::size_t pit, std::size_t outlet, double p) {
        path_.clear();
        for (std::size_t cell = outlet; cell != pit; cell = node_of(cell).link)
            path_.push_back(static_cast<Index>(cell));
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
        for (std::size_t i = 0; i < nodes_.size(); ++i) slot_[nodes_[i].cell] = 0;
        nodes_.clear();
        heap_.clear();
    }

    const core::Raster<double>& dem_;
    std::span<double> w_;
    std::size_t rows_, cols_;
    double max_depth_;
    std::uint64_t max_length_;
    bool has_nodata_;
    std::vector<Index> slot_;  // 1 + the cell's place in nodes_, 0 when not reached
    NodeStore<Node> nodes_;
    std::vector<Index> path_;
    core::MinHeap heap_;
    core::StopCounter<> stop_;  // shared by the searches: most pits' are short
};

template <class Index>
void breach_pits(const core::Raster<double>& dem, std::span<double> w, double max_depth, std::uint64_t max_length) {
    const std::size_t rows = dem.rows(), cols = dem.cols();
    if (rows < 3 || cols < 3) return;
    PitSearch<Index> search(dem, w, max_depth, max_length);
    for (std::size_t r = 1; r + 1 < rows; ++r)
        for (std::size_t c = 1; c + 1 < cols; ++c)
            if (is_pit(dem, r, c)) search.breach(r * cols + c);
}

}  // namespace

core::Raster<double> breach_depressions(const core::Raster<double>& dem, double max_depth, std::uint64_t max_length,
                                        bool fill) {
    // Room for the final flood's frame, so that it floods in place.
    core::Buffer<double> w;
    w.reserve(core::framed_size(dem.rows(), dem.cols()));
    w.assign(dem.data().begin(), dem.data().end());
    if (w.size() <= std::numeric_limits<std::uint32_t>::max())
        breach_pits<std::uint32_t>(dem, w, max_depth, max_length);
    else
        breach_pits<std::uint64_t>(dem, w, max_depth, max_length);
    if (fill) flood_from_outlets(w, dem, kFloodStep);
    core::Raster<double> out = dem.with_same_meta(std::move(w));
    out.set_nodata(dem.nodata());
    return out;
}

}  // namespace velmora::hydrology
