#include "algorithms/statistics/sliding_ranks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/parallel.hpp"

namespace velmora::statistics {

using core::kNaN;

namespace {

// Output rows per band at least: each band ranks the values of its rows and
// of the rows its windows reach, so short bands would rank the same rows
// many times.
constexpr std::size_t kMinBandRows = 64;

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

// The rows [first, last) of a grid with every value replaced by its rank
// among the non-NaN values of those rows (kNoRank for NaN), and the values
// by rank.
struct RankedRows {
    std::size_t first;
    std::vector<std::uint32_t> rank;  // by cell, rows first ... last - 1
    std::vector<double> value;        // by rank, ascending

    RankedRows(const core::Raster<double>& input, std::size_t first_row, std::size_t last_row) : first(first_row) {
        const std::size_t cols = input.cols();
        const double* cells = input.row(first_row);
        const std::size_t n = (last_row - first_row) * cols;
        std::vector<std::uint32_t> order;
        order.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            if (!std::isnan(cells[i])) order.push_back(static_cast<std::uint32_t>(i));
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return cells[a] < cells[b]; });
        rank.assign(n, kNoRank);
        value.resize(order.size());
        for (std::size_t k = 0; k < order.size(); ++k) {
            rank[order[k]] = static_cast<std::uint32_t>(k);
            value[k] = cells[order[k]];
        }
    }
};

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

// The statistic of the windows of rows [first, last), into out (row-major,
// whole grid).
void band_statistics(const core::Raster<double>& input, const std::vector<std::size_t>& half_width,
                     const FocalParams& p, std::size_t first, std::size_t last, double* out) {
    const std::size_t rows = input.rows(), cols = input.cols();
    const std::size_t reach = half_width.size() - 1;
    const RankedRows ranked(input, first - std::min(first, reach), std::min(rows, last + reach));
    RankCounts counts(ranked.value.size());
    const auto rank_at = [&](std::size_t r, std::size_t c) { return ranked.rank[(r - ranked.first) * cols + c]; };

    for (std::size_t r = first; r < last; ++r) {
        const std::size_t r0 = r - std::min(r, reach), r1 = std::min(rows - 1, r + reach);
        const auto width = [&](std::size_t k) { return half_width[k > r ? k - r : r - k]; };
        // Puts in (or takes out) the cell (k, c) when it is present.
        const auto put = [&](std::size_t k, std::size_t c) {
            if (const std::uint32_t q = rank_at(k, c); q != kNoRank) counts.add(q);
        };
        const auto take = [&](std::size_t k, std::size_t c) {
            if (const std::uint32_t q = rank_at(k, c); q != kNoRank) counts.remove(q);
        };
        for (std::size_t k = r0; k <= r1; ++k)
            for (std::size_t c = 0; c <= width(k); ++c) put(k, c);
        double* row = out + r * cols;
        for (std::size_t c = 0;; ++c) {
            row[c] = counts.total() > 0 ? order_statistic(counts, ranked.value, p) : kNaN;
            if (c + 1 == cols) break;
            // One cell to the right: each row segment loses its leftmost cell
            // and gains one on the right, where those lie on the grid.
            for (std::size_t k = r0; k <= r1; ++k) {
                const std::size_t w = width(k);
                if (c >= w) take(k, c - w);
                if (c + 1 + w < cols) put(k, c + 1 + w);
            }
        }
        // Empty the counts for the next row: take out the last window.
        for (std::size_t k = r0; k <= r1; ++k)
            for (std::size_t c = cols - 1 - std::min(cols - 1, width(k)); c < cols; ++c) take(k, c);
    }
}

}  // namespace

core::Buffer<double> sliding_order_statistics(const core::Raster<double>& input,
                                              const std::vector<std::size_t>& half_width, const FocalParams& p) {
    const std::size_t rows = input.rows(), cols = input.cols();
    core::Buffer<double> out(rows * cols);
    if (out.empty()) return out;
    const std::size_t band = std::max(kMinBandRows, 2 * half_width.size());
    core::parallel_for((rows + band - 1) / band, 1, [&](std::size_t b) {
        band_statistics(input, half_width, p, b * band, std::min(rows, (b + 1) * band), out.data());
    });
    return out;
}

}  // namespace velmora::statistics
