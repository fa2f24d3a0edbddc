#include "algorithms/statistics/sliding_ranks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/parallel.hpp"

namespace velmora::statistics {

using core::kNaN;

namespace {

// Tiles of output cells at least this high and wide. Each tile ranks the
// values of its cells and of the margin its windows reach, so that the
// counts of ranks stay small enough to live in the cache; small tiles would
// rank the margins many times over.
constexpr std::size_t kMinTileRows = 64;
constexpr std::size_t kMinTileCols = 512;

constexpr std::uint32_t kNoRank = UINT32_MAX;

// How many window cells hold each rank, in three levels (groups of 64 ranks,
// groups of 4096), so that finding the k-th smallest scans at most a few
// hundred counts instead of every rank.
class RankCounts {
public:
    explicit RankCounts(std::size_t ranks) : fine_(ranks, 0), mid_((ranks >> 6) + 1, 0), top_((ranks >> 12) + 1, 0) {}

    void add(std::uint32_t rank) {
        ++fine_[rank], ++mid_[rank >> 6], ++top_[rank >> 12];
        ++total_;
    }
    void remove(std::uint32_t rank) {
        --fine_[rank], --mid_[rank >> 6], --top_[rank >> 12];
        --total_;
    }
    std::size_t total() const { return total_; }

    // The rank of the k-th smallest cell (k from 0), k < total().
    std::uint32_t kth(std::size_t k) const {
        std::size_t t = 0;
        while (top_[t] <= k) k -= top_[t++];
        std::size_t m = t << 6;
        while (mid_[m] <= k) k -= mid_[m++];
        std::size_t f = m << 6;
        while (fine_[f] <= k) k -= fine_[f++];
        return static_cast<std::uint32_t>(f);
    }

private:
    std::vector<std::uint32_t> fine_, mid_, top_;
    std::size_t total_ = 0;
};

// A rectangle of the grid with every value replaced by its rank among the
// non-NaN values of the rectangle (kNoRank for NaN), and the values by rank.
struct RankedBlock {
    std::size_t top, left, cols;
    std::vector<std::uint32_t> rank;  // by cell of the rectangle, row-major
    std::vector<double> value;        // by rank, ascending

    RankedBlock(const core::Raster<double>& input, std::size_t top_row, std::size_t bottom_row,
                std::size_t left_col, std::size_t right_col)
        : top(top_row), left(left_col), cols(right_col - left_col) {
        std::vector<std::pair<double, std::uint32_t>> order;
        order.reserve((bottom_row - top_row) * cols);
        for (std::size_t r = top_row; r < bottom_row; ++r) {
            const double* cells = input.row(r) + left_col;
            for (std::size_t c = 0; c < cols; ++c)
                if (!std::isnan(cells[c])) order.emplace_back(cells[c], static_cast<std::uint32_t>((r - top) * cols + c));
        }
        std::sort(order.begin(), order.end());
        rank.assign((bottom_row - top_row) * cols, kNoRank);
        value.resize(order.size());
        for (std::size_t k = 0; k < order.size(); ++k) {
            rank[order[k].second] = static_cast<std::uint32_t>(k);
            value[k] = order[k].first;
        }
    }

    std::uint32_t at(std::size_t r, std::size_t c) const { return rank[(r - top) * cols + (c - left)]; }
};

// The half-heights of the window's column segments from the half-widths of
// its row segments (which shrink away from the centre): segment |dc| reaches
// the rows whose half-width is at least |dc|.
std::vector<std::size_t> column_half_heights(const std::vector<std::size_t>& half_width) {
    std::vector<std::size_t> heights(half_width[0] + 1, 0);
    for (std::size_t a = 0; a < half_width.size(); ++a)
        for (std::size_t b = 0; b <= half_width[a]; ++b) heights[b] = a;
    return heights;
}

// The statistic of a window from the counts of its ranks (n > 0 cells).
double order_statistic(const RankCounts& counts, const std::vector<double>& value, const FocalParams& p) {
    const std::size_t n = counts.total();
    switch (p.statistic) {
        case FocalStatistic::Min: return value[counts.kth(0)];
        case FocalStatistic::Max: return value[counts.kth(n - 1)];
        case FocalStatistic::Range: return value[counts.kth(n - 1)] - value[counts.kth(0)];
        case FocalStatistic::Percentile: {
            const double rank = std::round(static_cast<double>(n - 1) * (p.percentile / 100.0));
            return value[counts.kth(std::min<std::size_t>(static_cast<std::size_t>(rank), n - 1))];
        }
        default:  // the median; of an even count, the mean of the two middle values
            if (n % 2 == 1) return value[counts.kth(n / 2)];
            return (value[counts.kth(n / 2 - 1)] + value[counts.kth(n / 2)]) * 0.5;
    }
}

// The window of one cell held as counts of ranks, moved one cell at a time:
// each move takes out the cells that leave and puts in those that enter,
// where they lie on the grid.
class SlidingWindow {
public:
    SlidingWindow(const core::Raster<double>& input, const std::vector<std::size_t>& half_width,
                  const std::vector<std::size_t>& half_height, const RankedBlock& block)
        : rows_(input.rows()), cols_(input.cols()), half_width_(half_width), half_height_(half_height),
          block_(block), counts_(block.value.size()) {}

    const RankCounts& counts() const { return counts_; }

    // The whole window of (r, c), into empty counts.
    void fill(std::size_t r, std::size_t c) {
        each_row(r, [&](std::size_t k, std::size_t w) {
            for (std::size_t j = c - std::min(c, w); j <= std::min(cols_ - 1, c + w); ++j) put(k, j);
        });
    }
    void right(std::size_t r, std::size_t c) {  // (r, c) to (r, c + 1)
        each_row(r, [&](std::size_t k, std::size_t w) {
            if (c >= w) take(k, c - w);
            if (c + 1 + w < cols_) put(k, c + 1 + w);
        });
    }
    void left(std::size_t r, std::size_t c) {  // (r, c) to (r, c - 1)
        each_row(r, [&](std::size_t k, std::size_t w) {
            if (c + w < cols_) take(k, c + w);
            if (c >= w + 1) put(k, c - 1 - w);
        });
    }
    void down(std::size_t r, std::size_t c) {  // (r, c) to (r + 1, c)
        const std::size_t reach = half_height_.size() - 1;
        for (std::size_t j = c - std::min(c, reach); j <= std::min(cols_ - 1, c + reach); ++j) {
            const std::size_t h = half_height_[j > c ? j - c : c - j];
            if (r >= h) take(r - h, j);
            if (r + 1 + h < rows_) put(r + 1 + h, j);
        }
    }

private:
    template <class Visit>
    void each_row(std::size_t r, Visit&& visit) {
        const std::size_t reach = half_width_.size() - 1;
        for (std::size_t k = r - std::min(r, reach); k <= std::min(rows_ - 1, r + reach); ++k)
            visit(k, half_width_[k > r ? k - r : r - k]);
    }
    void put(std::size_t k, std::size_t c) {
        if (const std::uint32_t q = block_.at(k, c); q != kNoRank) counts_.add(q);
    }
    void take(std::size_t k, std::size_t c) {
        if (const std::uint32_t q = block_.at(k, c); q != kNoRank) counts_.remove(q);
    }

    std::size_t rows_, cols_;
    const std::vector<std::size_t>& half_width_;
    const std::vector<std::size_t>& half_height_;
    const RankedBlock& block_;
    RankCounts counts_;
};

// The statistic of the windows of the cells of rows [r0, r1) and columns
// [c0, c1), into out (row-major, whole grid). The window walks the tile in a
// snake: right along one row, down one, left along the next.
void tile_statistics(const core::Raster<double>& input, const std::vector<std::size_t>& half_width,
                     const std::vector<std::size_t>& half_height, const FocalParams& p, std::size_t r0,
                     std::size_t r1, std::size_t c0, std::size_t c1, double* out) {
    const std::size_t rows = input.rows(), cols = input.cols();
    const std::size_t reach_r = half_width.size() - 1, reach_c = half_height.size() - 1;
    const RankedBlock block(input, r0 - std::min(r0, reach_r), std::min(rows, r1 + reach_r),
                            c0 - std::min(c0, reach_c), std::min(cols, c1 + reach_c));
    SlidingWindow window(input, half_width, half_height, block);
    const auto record = [&](std::size_t r, std::size_t c) {
        const RankCounts& counts = window.counts();
        out[r * cols + c] = counts.total() > 0 ? order_statistic(counts, block.value, p) : kNaN;
    };
    window.fill(r0, c0);
    for (std::size_t r = r0; r < r1; ++r) {
        core::stop_point();
        const bool rightwards = (r - r0) % 2 == 0;
        std::size_t c = rightwards ? c0 : c1 - 1;
        for (;;) {
            record(r, c);
            if (rightwards ? c + 1 == c1 : c == c0) break;
            rightwards ? window.right(r, c++) : window.left(r, c--);
        }
        if (r + 1 < r1) window.down(r, c);
    }
}

}  // namespace

core::Buffer<double> sliding_order_statistics(const core::Raster<double>& input,
                                              const std::vector<std::size_t>& half_width, const FocalParams& p) {
    const std::size_t rows = input.rows(), cols = input.cols();
    core::Buffer<double> out(rows * cols);
    if (out.empty()) return out;
    const std::vector<std::size_t> half_height = column_half_heights(half_width);
    // Tiles at least as large as their margins, so that ranking the margins
    // costs no more than ranking the tile.
    const std::size_t tile_rows = std::max(kMinTileRows, 2 * half_width.size());
    const std::size_t tile_cols = std::max(kMinTileCols, 2 * half_height.size());
    const std::size_t down = (rows + tile_rows - 1) / tile_rows, across = (cols + tile_cols - 1) / tile_cols;
    core::parallel_for(down * across, 1, [&](std::size_t t) {
        const std::size_t r0 = (t / across) * tile_rows, c0 = (t % across) * tile_cols;
        tile_statistics(input, half_width, half_height, p, r0, std::min(rows, r0 + tile_rows), c0,
                        std::min(cols, c0 + tile_cols), out.data());
    });
    return out;
}

}  // namespace velmora::statistics
