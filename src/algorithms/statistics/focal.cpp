#include "algorithms/statistics/focal.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "algorithms/morphology/morphology.hpp"
#include "core/buffer.hpp"
#include "core/double_double.hpp"
#include "core/parallel.hpp"
#include "core/vectorize.hpp"
#include "core/window.hpp"
#include "core/window_sums.hpp"

namespace velmora::statistics {

using core::kNaN;

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kMajorityTolerance = 1e-9;

// The largest radius whose square windows sum directly for Mean, Sum and
// StdDev: the default radius 1, whose results stay exact sums in visiting
// order. Larger square windows take the core's running window sums, whose
// cost does not grow with the radius (at radius 3 they already take half
// the time of gathering the 49 cells).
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

// Every window gathered in visiting order, the statistic taken over it.
// The medians of the 3 x 3 windows of the interior cells [1, cols - 1) of
// row r (rows above and below given), by a fixed network of 19
// compare-exchanges that leaves the fifth smallest of nine values in the
// middle: no branch, so the loop runs vectorised across cells. A window
// holding a NaN gets NaN here and is gathered again by the caller.

[[gnu::always_inline]] inline void order(double& a, double& b) {
    const double lo = b < a ? b : a, hi = b < a ? a : b;
    a = lo;
    b = hi;
}

[[gnu::always_inline]] inline void medians_of_nine(const core::RowOfWindows3& t) {
    const double* __restrict up = t.up;
    const double* __restrict mid = t.mid;
    const double* __restrict down = t.down;
    double* __restrict out = t.out;
    for (std::size_t c = 1; c + 1 < t.cols; ++c) {
        double p[9] = {up[c - 1], up[c], up[c + 1], mid[c - 1], mid[c], mid[c + 1], down[c - 1], down[c], down[c + 1]};
        bool complete = true;
        for (const double v : p) complete &= v == v;
        order(p[1], p[2]), order(p[4], p[5]), order(p[7], p[8]);
        order(p[0], p[1]), order(p[3], p[4]), order(p[6], p[7]);
        order(p[1], p[2]), order(p[4], p[5]), order(p[7], p[8]);
        order(p[0], p[3]), order(p[5], p[8]), order(p[4], p[7]);
        order(p[3], p[6]), order(p[1], p[4]), order(p[2], p[5]);
        order(p[4], p[7]), order(p[4], p[2]), order(p[6], p[4]);
        order(p[4], p[2]);
        out[c] = complete ? p[4] : kNaN;
    }
}

// Every window gathered in visiting order, the statistic taken over it.
core::Buffer<double> by_gathering(const core::Raster<double>& input, const FocalParams& p) {
    const std::size_t rows = input.rows(), cols = input.cols();
    const std::vector<Offset> offsets = window_offsets(p.radius, p.circular, rows, cols);
    // The median of complete 3 x 3 windows needs no gathering.
    const bool nine = p.statistic == FocalStatistic::Median && p.radius == 1 && !p.circular;
    const auto network = core::IsaVariants<&medians_of_nine>::pick();
    return core::parallel_rows<double>(rows, cols, kNaN, [&](std::size_t r, std::span<double> out) {
        const auto values = core::thread_scratch<struct FocalValues, double>(offsets.size());
        const bool inner_row = nine && r > 0 && r + 1 < rows && cols >= 3;
        if (inner_row) network({input.row(r - 1), input.row(r), input.row(r + 1), cols, out.data()});
        for (std::size_t c = 0; c < cols; ++c) {
            if (inner_row && c > 0 && c + 1 < cols && !std::isnan(out[c])) continue;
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

// Mean, Sum or StdDev of the square window around (r, c), summed directly in
// visiting order (rows outer, columns inner) without gathering the values.
double summed_directly(const core::Raster<double>& input, const FocalParams& p, std::size_t r, std::size_t c) {
    const std::size_t r0 = r - std::min<std::uint64_t>(r, p.radius), c0 = c - std::min<std::uint64_t>(c, p.radius);
    const std::size_t r1 = r + std::min<std::uint64_t>(input.rows() - 1 - r, p.radius);
    const std::size_t c1 = c + std::min<std::uint64_t>(input.cols() - 1 - c, p.radius);
    auto each = [&](auto&& visit) {
        for (std::size_t i = r0; i <= r1; ++i)
            for (std::size_t j = c0; j <= c1; ++j)
                if (const double v = input(i, j); !std::isnan(v)) visit(v);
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
    core::for_each_window_sums(
        input, p.radius, p.statistic == FocalStatistic::StdDev, {0, rows},
        [&](std::size_t r, const core::WindowSumsRow& sums) {
            double* row = out.data() + r * cols;
            for (std::size_t c = 0; c < cols; ++c) {
                // Windows holding a value too large for running sums are
                // gathered and summed directly.
                if (sums.any_special() && sums.huge[c] > 0.0) {
                    row[c] = summed_directly(input, p, r, c);
                    continue;
                }
                row[c] = from_window_sums(sums, c, p.statistic);
            }
        },
        false);
    return out;
}

// A framed copy of the grid for the sliding extremes: `frame` cells of
// `fill` around it, and `fill` in place of every NaN cell, so that every
// window of radius `frame` fits and missing cells can never be its extreme.
core::Raster<double> framed(const core::Raster<double>& input, std::size_t frame, double fill,
                            double (*cell)(double, double)) {
    const std::size_t rows = input.rows(), cols = input.cols(), width = cols + 2 * frame;
    core::Buffer<double> cells((rows + 2 * frame) * width, fill);
    core::parallel_for(rows, core::row_grain(cols), [&](std::size_t r) {
        double* out = cells.data() + (r + frame) * width + frame;
        const double* in = input.row(r);
        for (std::size_t c = 0; c < cols; ++c) out[c] = cell(in[c], fill);
    });
    return *core::Raster<double>::from_vec(std::move(cells), rows + 2 * frame, width);
}

// Min, Max or Range of square windows from the sliding extremes of erosion
// and dilation, whose cost does not grow with the radius: on the framed grid
// every window fits, and an indicator (0 for a value, 1 for a missing cell)
// eroded alike tells the windows that hold no value. Exact: the extreme of a
// window does not depend on the order of its cells (but for the sign of a
// zero).
core::Buffer<double> by_sliding_extremes(const core::Raster<double>& input, const FocalParams& p) {
    const std::size_t rows = input.rows(), cols = input.cols();
    const auto frame = static_cast<std::size_t>(p.radius);
    const auto element = morphology::StructuringElement::square(p.radius);
    auto inner = [&](const core::Raster<double>& r, std::size_t row) { return r.row(row + frame) + frame; };
    const auto indicator = *morphology::erode(
        framed(input, frame, 1.0, [](double v, double) { return std::isnan(v) ? 1.0 : 0.0; }), element);
    const bool lows = p.statistic != FocalStatistic::Max, highs = p.statistic != FocalStatistic::Min;
    const auto replace_nan = [](double v, double fill) { return std::isnan(v) ? fill : v; };
    const auto low = lows ? *morphology::erode(framed(input, frame, kInfinity, replace_nan), element)
                          : core::Raster<double>::from_vec({}, 0, 0).value();
    const auto high = highs ? *morphology::dilate(framed(input, frame, -kInfinity, replace_nan), element)
                            : core::Raster<double>::from_vec({}, 0, 0).value();
    return core::parallel_rows<double>(rows, cols, kNaN, [&](std::size_t r, std::span<double> out) {
        const double* none = inner(indicator, r);
        for (std::size_t c = 0; c < cols; ++c) {
            if (none[c] != 0.0) continue;
            const double lo = lows ? inner(low, r)[c] : 0.0, hi = highs ? inner(high, r)[c] : 0.0;
            out[c] = p.statistic == FocalStatistic::Min ? lo : p.statistic == FocalStatistic::Max ? hi : hi - lo;
        }
    });
}

}  // namespace

core::Result<core::Raster<double>> focal_statistics(const core::Raster<double>& input, const FocalParams& params) {
    if (params.radius == 0) return std::unexpected(core::Error::algorithm("Focal radius must be > 0"));
    if (params.statistic == FocalStatistic::Percentile && !(params.percentile >= 0.0 && params.percentile <= 100.0))
        return std::unexpected(core::Error::algorithm("Percentile must be between 0 and 100"));
    const bool summed = params.statistic == FocalStatistic::Mean || params.statistic == FocalStatistic::Sum ||
                        params.statistic == FocalStatistic::StdDev;
    const bool extreme = params.statistic == FocalStatistic::Min || params.statistic == FocalStatistic::Max ||
                         params.statistic == FocalStatistic::Range;
    // The framed copies hold (rows + 2r) x (cols + 2r) cells: taken while
    // that stays within a few times the grid.
    const bool frame_fits = params.radius <= (std::min(input.rows(), input.cols()) + 64) / 2;
    auto data = summed && !params.circular && params.radius > kDirectUpTo      ? by_running_sums(input, params)
                : extreme && !params.circular && frame_fits ? by_sliding_extremes(input, params)
                                                                                 : by_gathering(input, params);
    auto out = input.with_same_meta(std::move(data));
    out.set_nodata(kNaN);
    return out;
}

}  // namespace velmora::statistics
