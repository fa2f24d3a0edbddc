#include "algorithms/statistics/focal.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "algorithms/statistics/sliding_ranks.hpp"
#include "core/buffer.hpp"
#include "core/double_double.hpp"
#include "core/parallel.hpp"
#include "core/sliding_extremes.hpp"
#include "core/vectorize.hpp"
#include "core/window.hpp"
#include "core/window_sums.hpp"

namespace velmora::statistics {

using core::kNaN;

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kMajorityTolerance = 1e-9;

// The largest radius whose windows sum directly for Mean, Sum and StdDev:
// the default radius 1, whose results stay exact sums in visiting order.
// Larger windows take the core's running window sums: for squares their cost
// does not grow with the radius (at radius 3 they already take half the time
// of gathering the 49 cells), for discs it grows linearly (at radius 2 the
// mean already takes 0.6 and at radius 10 0.08 of the time of gathering).
constexpr std::uint64_t kDirectUpTo = 1;

struct Offset {
    std::ptrdiff_t dr, dc;
};

// The window's offsets in visiting order. Offsets that can never land on a
// rows x cols grid (|dr| >= rows or |dc| >= cols) are left out: they would
// contribute nothing, and leaving them out bounds the list by the grid.
std::vector<Offset> window_offsets(std::uint64_t radius, bool circular, std::size_t rows, std::size_t cols) {
    const auto reach_r = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(radius, rows ? rows - 1 : 0));
    const auto reach_c = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(radius, cols ? cols - 1 : 0));
    const unsigned __int128 r2 = static_cast<unsigned __int128>(radius) * radius;  // no overflow for any radius
    std::vector<Offset> offsets;
    for (std::ptrdiff_t dr = -reach_r; dr <= reach_r; ++dr) {
        for (std::ptrdiff_t dc = -reach_c; dc <= reach_c; ++dc) {
            const auto d2 = static_cast<unsigned __int128>(dr * dr) + static_cast<unsigned __int128>(dc * dc);
            if (!circular || d2 <= r2) offsets.push_back({dr, dc});
        }
    }
    return offsets;
}

// The statistic of the gathered values (W >= 1), which it may reorder.
double statistic_of(std::span<double> v, const FocalParams& p) {
    const std::size_t w = v.size();
    auto sum = [&] {
        double s = 0.0;
        for (const double x : v) s += x;
        return s;
    };
    switch (p.statistic) {
        case FocalStatistic::Sum: return sum();
        case FocalStatistic::Mean: return sum() / static_cast<double>(w);
        case FocalStatistic::StdDev: {
            const double mean = sum() / static_cast<double>(w);
            double squares = 0.0;
            for (const double x : v) squares += (x - mean) * (x - mean);
            return std::sqrt(squares / static_cast<double>(w));
        }
        case FocalStatistic::Min: {
            double m = kInfinity;
            for (const double x : v) m = x < m ? x : m;
            return m;
        }
        case FocalStatistic::Max: {
            double m = -kInfinity;
            for (const double x : v) m = x > m ? x : m;
            return m;
        }
        case FocalStatistic::Range: {
            double lo = kInfinity, hi = -kInfinity;
            for (const double x : v) {
                lo = x < lo ? x : lo;
                hi = x > hi ? x : hi;
            }
            return hi - lo;
        }
        case FocalStatistic::Count: return static_cast<double>(w);
        case FocalStatistic::Median: {
            // Selection instead of a full sort: the middle values are the same.
            const std::size_t mid = w / 2;
            std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
            if (w % 2 == 1) return v[mid];
            const double upper = v[mid];
            const double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
            return (lower + upper) * 0.5;
        }
        case FocalStatistic::Percentile: {
            const double rank = std::round(static_cast<double>(w - 1) * (p.percentile / 100.0));
            const auto k = std::min<std::size_t>(static_cast<std::size_t>(rank), w - 1);
            std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
            return v[k];
        }
        case FocalStatistic::Majority: {
            std::sort(v.begin(), v.end());
            double best = v[0], start = v[0];
            std::size_t best_count = 1, count = 1;
            for (std::size_t i = 1; i < w; ++i) {
                if (std::abs(v[i] - start) < kMajorityTolerance) {
                    ++count;
                    continue;
                }
                if (count > best_count) best = start, best_count = count;
                start = v[i];
                count = 1;
            }
            return count > best_count ? start : best;
        }
    }
    return kNaN;
}

// --- medians of complete square windows by a selection network ------------------

// Up to this radius the medians of complete square windows (no NaN, not
// clipped) come from a selection network: a fixed sequence of
// compare-exchanges without branches, run for a block of neighbouring cells
// at once in vector lanes. Its cost grows like n log^2 n in the window's n
// cells but has no mispredicted branch: up to here it beats selection and
// the sliding medians (at radius 3 it takes 0.65 of the sliding time, at
// radius 4 already 1.2).
constexpr std::uint64_t kNetworkUpTo = 3;

// Cells whose windows one network pass orders side by side, as one vector
// of lanes (split into the machine's vector registers by the compiler).
constexpr std::size_t kNetworkLanes = 8;
using Lanes = double __attribute__((vector_size(kNetworkLanes * sizeof(double))));

struct Exchange {
    std::uint16_t lo, hi;  // after the exchange: lo holds the smaller value, hi the larger
};

// A network leaving the median of n values (n odd) in slot `median`: Batcher's
// odd-even merge sort of the next power of two, the slots past n standing for
// +infinity, then pruned. An exchange with +infinity in its upper slot
// changes nothing and one with +infinity only in its lower slot merely swaps,
// so both are resolved while the network is built (the swap renames slots);
// working backwards from the median, exchanges that cannot reach it are left
// out.
struct MedianNetwork {
    std::vector<Exchange> exchanges;
    std::uint16_t median = 0;

    explicit MedianNetwork(std::size_t n) {
        std::size_t size = 1;
        while (size < n) size *= 2;
        std::vector<std::uint16_t> slot(size);
        for (std::size_t i = 0; i < size; ++i) slot[i] = static_cast<std::uint16_t>(i);
        const auto infinite = [&](std::size_t i) { return slot[i] >= n; };
        std::vector<Exchange> all;
        for (std::size_t p = 1; p < size; p *= 2)
            for (std::size_t k = p; k >= 1; k /= 2)
                for (std::size_t j = k % p; j + k < size; j += 2 * k)
                    for (std::size_t i = 0; i < std::min(k, size - j - k); ++i) {
                        const std::size_t a = i + j, b = i + j + k;
                        if ((a / (2 * p)) != (b / (2 * p)) || infinite(b)) continue;
                        if (infinite(a))
                            std::swap(slot[a], slot[b]);
                        else
                            all.push_back({slot[a], slot[b]});
                    }
        median = slot[n / 2];
        std::vector<bool> needed(n, false);
        needed[median] = true;
        for (auto e = all.rbegin(); e != all.rend(); ++e)
            if (needed[e->lo] || needed[e->hi]) {
                needed[e->lo] = needed[e->hi] = true;
                exchanges.push_back(*e);
            }
        std::reverse(exchanges.begin(), exchanges.end());
    }
};

// A row of cells whose complete (2h + 1)^2 windows are ordered by a network:
// window row k of cell c starts at rows[k] + c - h.
struct NetworkRow {
    const double* const* rows;
    std::size_t h;
    std::size_t first, last;  // cells [first, last) of the row, last - first a multiple of the lanes
    const MedianNetwork* network;
    double* out;
};

// out[c] = the median of cell c's window, or NaN when it holds a NaN (the
// caller gathers those again).
[[gnu::always_inline]] inline void network_medians(const NetworkRow& t) {
    const std::size_t side = 2 * t.h + 1;
    const auto values = core::thread_scratch<struct NetworkValues, double>(side * side * kNetworkLanes);
    double* v = values.data();
    for (std::size_t c = t.first; c < t.last; c += kNetworkLanes) {
        bool complete[kNetworkLanes];
        for (std::size_t l = 0; l < kNetworkLanes; ++l) complete[l] = true;
        std::size_t s = 0;
        for (std::size_t k = 0; k < side; ++k)
            for (std::size_t d = 0; d < side; ++d, ++s) {
                const double* x = t.rows[k] + c - t.h + d;
                for (std::size_t l = 0; l < kNetworkLanes; ++l) {
                    v[s * kNetworkLanes + l] = x[l];
                    complete[l] &= x[l] == x[l];
                }
            }
        for (const Exchange& e : t.network->exchanges) {
            Lanes x, y;
            std::memcpy(&x, v + e.lo * kNetworkLanes, sizeof x);
            std::memcpy(&y, v + e.hi * kNetworkLanes, sizeof y);
            const Lanes lo = y < x ? y : x, hi = y < x ? x : y;
            std::memcpy(v + e.lo * kNetworkLanes, &lo, sizeof lo);
            std::memcpy(v + e.hi * kNetworkLanes, &hi, sizeof hi);
        }
        for (std::size_t l = 0; l < kNetworkLanes; ++l)
            t.out[c + l] = complete[l] ? v[t.network->median * kNetworkLanes + l] : kNaN;
    }
}

// The medians of the complete windows of row r that lie whole inside the grid,
// in whole blocks of lanes; returns the cells written, [first, last).
std::pair<std::size_t, std::size_t> medians_by_network(const core::Raster<double>& input, std::size_t r,
                                                       std::size_t h, const MedianNetwork& network,
                                                       void (*kernel)(const NetworkRow&), std::span<double> out) {
    const std::size_t rows = input.rows(), cols = input.cols();
    if (r < h || r + h >= rows || cols < 2 * h + 1) return {0, 0};
    const std::size_t first = h, blocks = (cols - 2 * h) / kNetworkLanes, last = first + blocks * kNetworkLanes;
    std::vector<const double*> window_rows(2 * h + 1);
    for (std::size_t k = 0; k <= 2 * h; ++k) window_rows[k] = input.row(r - h + k);
    kernel({window_rows.data(), h, first, last, &network, out.data()});
    return {first, last};
}

// Every window gathered in visiting order, the statistic taken over it.
core::Buffer<double> by_gathering(const core::Raster<double>& input, const FocalParams& p) {
    const std::size_t rows = input.rows(), cols = input.cols();
    const std::vector<Offset> offsets = window_offsets(p.radius, p.circular, rows, cols);
    // Medians of complete square windows need no gathering.
    const bool by_network = p.statistic == FocalStatistic::Median && p.radius <= kNetworkUpTo && !p.circular;
    const std::size_t h = by_network ? static_cast<std::size_t>(p.radius) : 0;
    const MedianNetwork network(by_network ? (2 * h + 1) * (2 * h + 1) : 1);
    const auto kernel = core::IsaVariants<&network_medians>::pick();
    return core::parallel_rows<double>(rows, cols, kNaN, [&](std::size_t r, std::span<double> out) {
        const auto values = core::thread_scratch<struct FocalValues, double>(offsets.size());
        const auto [first, last] = by_network ? medians_by_network(input, r, h, network, kernel, out)
                                              : std::pair<std::size_t, std::size_t>{0, 0};
        for (std::size_t c = 0; c < cols; ++c) {
            if (c >= first && c < last && !std::isnan(out[c])) continue;
            std::size_t w = 0;
            for (const Offset& o : offsets) {
                const std::size_t nr = r + static_cast<std::size_t>(o.dr), nc = c + static_cast<std::size_t>(o.dc);
                if (nr >= rows || nc >= cols) continue;  // off the grid (negative offsets wrap around)
                const double v = input(nr, nc);
                if (!std::isnan(v)) values[w++] = v;
            }
            out[c] = w > 0 ? statistic_of(values.first(w), p) : kNaN;
        }
    });
}

// The half-width of the window's row segment |dr| rows from its centre, for
// |dr| = 0 ... min(radius, rows - 1), held to the columns: constant for a
// square, shrinking for a disc.
std::vector<std::size_t> segment_half_widths(const core::Raster<double>& input, const FocalParams& p) {
    const std::size_t reach = static_cast<std::size_t>(std::min<std::uint64_t>(p.radius, input.rows() - 1));
    const std::size_t limit = input.cols() - 1;
    if (p.circular) return core::disc_half_widths(p.radius, reach, limit);
    return std::vector<std::size_t>(reach + 1, static_cast<std::size_t>(std::min<std::uint64_t>(p.radius, limit)));
}

// Mean, Sum or StdDev of the window around (r, c), summed directly in
// visiting order (rows outer, columns inner) without gathering the values.
double summed_directly(const core::Raster<double>& input, const FocalParams& p,
                       const std::vector<std::size_t>& half_width, std::size_t r, std::size_t c) {
    const std::size_t reach = half_width.size() - 1;
    const std::size_t r0 = r - std::min(r, reach), r1 = std::min(input.rows() - 1, r + reach);
    auto each = [&](auto&& visit) {
        for (std::size_t i = r0; i <= r1; ++i) {
            const std::size_t w = half_width[i > r ? i - r : r - i];
            const std::size_t c0 = c - std::min(c, w), c1 = std::min(input.cols() - 1, c + w);
            for (std::size_t j = c0; j <= c1; ++j)
                if (const double v = input(i, j); !std::isnan(v)) visit(v);
        }
    };
    double sum = 0.0, w = 0.0;
    each([&](double v) { sum += v, w += 1.0; });
    if (w == 0.0) return kNaN;
    if (p.statistic == FocalStatistic::Sum) return sum;
    const double mean = sum / w;
    if (p.statistic == FocalStatistic::Mean) return mean;
    double squares = 0.0;
    each([&](double v) { squares += (v - mean) * (v - mean); });
    return std::sqrt(squares / w);
}

// x / w in double-double arithmetic.
core::DoubleDouble divided(core::DoubleDouble x, double w) {
    const double q = x.hi / w;
    const core::DoubleDouble r = x - core::two_prod(q, w);
    return core::fast_two_sum(q, r.hi / w);
}

// x * y in double-double arithmetic.
core::DoubleDouble times(core::DoubleDouble x, core::DoubleDouble y) {
    const core::DoubleDouble p = core::two_prod(x.hi, y.hi);
    return core::fast_two_sum(p.hi, p.lo + (x.hi * y.lo + x.lo * y.hi));
}

// Mean, Sum or StdDev of one square window from its running sums, with
// infinities as a sum in any order gives them (and NaN for StdDev, whose
// deviations from an infinite mean are not numbers).
double from_window_sums(const core::WindowSumsRow& s, std::size_t c, FocalStatistic statistic) {
    const double w = s.count[c];
    if (w == 0.0) return kNaN;
    const bool pos = s.any_special() && s.pos_inf[c] > 0.0, neg = s.any_special() && s.neg_inf[c] > 0.0;
    if (pos || neg) {
        if (statistic == FocalStatistic::StdDev) return kNaN;
        const double sum = pos && neg ? kNaN : pos ? kInfinity : -kInfinity;
        return statistic == FocalStatistic::Sum ? sum : sum / w;
    }
    const core::DoubleDouble sum = s.sum(c);
    if (statistic == FocalStatistic::Sum) return core::to_double(sum);
    if (statistic == FocalStatistic::Mean) return core::to_double(sum) / w;
    // Sum of squared deviations = squares - sum^2 / W, kept in double-double
    // so that windows at altitude keep their digits.
    const double deviations = core::to_double(s.squares(c) - divided(times(sum, sum), w));
    return std::sqrt((deviations > 0.0 ? deviations : 0.0) / w);
}

core::Buffer<double> by_running_sums(const core::Raster<double>& input, const FocalParams& p) {
    const std::size_t rows = input.rows(), cols = input.cols();
    core::Buffer<double> out(rows * cols);
    if (out.empty()) return out;
    const std::vector<std::size_t> half_width = segment_half_widths(input, p);
    core::for_each_window_sums(
        input, p.radius, p.statistic == FocalStatistic::StdDev, {0, rows},
        [&](std::size_t r, const core::WindowSumsRow& sums) {
            double* row = out.data() + r * cols;
            for (std::size_t c = 0; c < cols; ++c) {
                // Windows holding a value too large for running sums are
                // summed directly.
                if (sums.any_special() && sums.huge[c] > 0.0) {
                    row[c] = summed_directly(input, p, half_width, r, c);
                    continue;
                }
                row[c] = from_window_sums(sums, c, p.statistic);
            }
        },
        false, p.circular ? core::WindowShape::Disc : core::WindowShape::Square);
    return out;
}

// A framed copy of the grid for the sliding extremes: `frame` cells of
// `fill` around it, and `fill` in place of every NaN cell, so that every
// window of radius `frame` fits and missing cells can never be its extreme.
core::Buffer<double> framed(const core::Raster<double>& input, std::size_t frame, double fill,
                            double (*cell)(double, double)) {
    const std::size_t rows = input.rows(), cols = input.cols(), width = cols + 2 * frame;
    core::Buffer<double> cells((rows + 2 * frame) * width, fill);
    core::parallel_for(rows, core::row_grain(cols), [&](std::size_t r) {
        double* out = cells.data() + (r + frame) * width + frame;
        const double* in = input.row(r);
        for (std::size_t c = 0; c < cols; ++c) out[c] = cell(in[c], fill);
    });
    return cells;
}

// The minimum (Max: maximum) of every window of radius `frame` of a framed
// grid, at the window's centre; the frame itself is left unwritten.
template <bool Max>
core::Buffer<double> framed_extremes(const core::Buffer<double>& grid, std::size_t rows, std::size_t cols,
                                     std::size_t frame) {
    const std::size_t framed_rows = rows + 2 * frame, framed_cols = cols + 2 * frame;
    core::Buffer<double> out(framed_rows * framed_cols);
    if (rows > 0 && cols > 0) core::square_extremes<Max>(grid.data(), framed_rows, framed_cols, frame, out.data());
    return out;
}

// Min, Max or Range of square windows from the sliding extremes, whose cost
// does not grow with the radius: on the framed grid every window fits, and an
// indicator (0 for a value, 1 for a missing cell) taken alike tells the
// windows that hold no value. Exact: the extreme of a window does not depend
// on the order of its cells (but for the sign of a zero).
core::Buffer<double> by_sliding_extremes(const core::Raster<double>& input, const FocalParams& p) {
    const std::size_t rows = input.rows(), cols = input.cols();
    const auto frame = static_cast<std::size_t>(p.radius);
    const std::size_t width = cols + 2 * frame;
    const auto inner = [&](const core::Buffer<double>& g, std::size_t row) {
        return g.data() + (row + frame) * width + frame;
    };
    // Without missing cells every window holds at least its centre: no
    // indicator is needed.
    const bool any_missing = std::any_of(input.data().begin(), input.data().end(), [](double v) { return std::isnan(v); });
    const auto indicator =
        any_missing ? framed_extremes<false>(framed(input, frame, 1.0, [](double v, double) { return std::isnan(v) ? 1.0 : 0.0; }),
                                             rows, cols, frame)
                    : core::Buffer<double>();
    const bool lows = p.statistic != FocalStatistic::Max, highs = p.statistic != FocalStatistic::Min;
    const auto replace_nan = [](double v, double fill) { return std::isnan(v) ? fill : v; };
    const auto low = lows ? framed_extremes<false>(framed(input, frame, kInfinity, replace_nan), rows, cols, frame)
                          : core::Buffer<double>();
    const auto high = highs ? framed_extremes<true>(framed(input, frame, -kInfinity, replace_nan), rows, cols, frame)
                            : core::Buffer<double>();
    return core::parallel_rows<double>(rows, cols, kNaN, [&](std::size_t r, std::span<double> out) {
        const double* none = any_missing ? inner(indicator, r) : nullptr;
        for (std::size_t c = 0; c < cols; ++c) {
            if (none && none[c] != 0.0) continue;
            const double lo = lows ? inner(low, r)[c] : 0.0, hi = highs ? inner(high, r)[c] : 0.0;
            out[c] = p.statistic == FocalStatistic::Min ? lo : p.statistic == FocalStatistic::Max ? hi : hi - lo;
        }
    });
}

// From these radii on, the order statistics of discs slide along the rows
// (cost growing with the radius) instead of gathering every window (cost
// growing with its square): medians and percentiles from radius 3, where
// gathering and selecting takes twice the sliding time, extremes (which
// select nothing) from radius 5. Squares slide above the network's radii,
// their extremes only when the framed sliding extremes would not fit.
// Sliding ranks up to 2^32 cells at a time.
constexpr std::uint64_t kSlidingDiscsFrom = 3;
constexpr std::uint64_t kSlidingDiscExtremesFrom = 5;

bool slides_ranks(const core::Raster<double>& input, const FocalParams& p) {
    const FocalStatistic s = p.statistic;
    const bool selects = s == FocalStatistic::Median || s == FocalStatistic::Percentile;
    const bool extreme = s == FocalStatistic::Min || s == FocalStatistic::Max || s == FocalStatistic::Range;
    if (!(selects || extreme) || input.size() >= (std::size_t{1} << 32)) return false;
    if (!p.circular) return p.radius > kNetworkUpTo;
    return p.radius >= (selects ? kSlidingDiscsFrom : kSlidingDiscExtremesFrom);
}

}  // namespace

core::Result<core::Raster<double>> focal_statistics(const core::Raster<double>& input, const FocalParams& params) {
    if (params.radius == 0) return std::unexpected(core::Error::algorithm("Focal radius must be > 0"));
    if (params.statistic == FocalStatistic::Percentile && !(params.percentile >= 0.0 && params.percentile <= 100.0))
        return std::unexpected(core::Error::algorithm("Percentile must be between 0 and 100"));
    // A grid without cells has its (empty) result at once, whatever the radius:
    // the methods below size their windows from the last row and column.
    if (input.empty()) {
        auto out = input.with_same_meta(core::Buffer<double>());
        out.set_nodata(kNaN);
        return out;
    }
    const bool summed = params.statistic == FocalStatistic::Mean || params.statistic == FocalStatistic::Sum ||
                        params.statistic == FocalStatistic::StdDev;
    const bool extreme = params.statistic == FocalStatistic::Min || params.statistic == FocalStatistic::Max ||
                         params.statistic == FocalStatistic::Range;
    // The framed copies hold (rows + 2r) x (cols + 2r) cells: taken while
    // that stays within a few times the grid.
    const bool frame_fits = params.radius <= (std::min(input.rows(), input.cols()) + 64) / 2;
    auto data = summed && params.radius > kDirectUpTo                          ? by_running_sums(input, params)
                : extreme && !params.circular && frame_fits ? by_sliding_extremes(input, params)
                : slides_ranks(input, params) ? sliding_order_statistics(input, segment_half_widths(input, params), params)
                                               : by_gathering(input, params);
    auto out = input.with_same_meta(std::move(data));
    out.set_nodata(kNaN);
    return out;
}

}  // namespace velmora::statistics
