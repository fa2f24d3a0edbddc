#include "core/window_sums.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "core/buffer.hpp"
#include "core/vectorize.hpp"

namespace velmora::core {

namespace {

// A band starts its column sums afresh; at least this many rows share that
// cost.
constexpr std::size_t kMinBandRows = 64;
// Running sums along a row fold their error part back every this many steps,
// which keeps it small without a renormalisation on every step.
constexpr std::size_t kFoldEvery = 32;

// Running compensated sum: `hi` carries the sum, `lo` the rounding errors of
// the additions so far (not renormalised on every step).
struct Running {
    double hi = 0.0, lo = 0.0;

    void add(DoubleDouble x) {
        const DoubleDouble s = two_sum(hi, x.hi);
        hi = s.hi;
        lo += s.lo + x.lo;
    }
    DoubleDouble value() const { return two_sum(hi, lo); }
};

// x - y where both are exact sums of two doubles, as the rounded difference of
// the leading parts and everything else.
inline DoubleDouble difference(DoubleDouble x, DoubleDouble y) {
    const DoubleDouble d = two_sum(x.hi, -y.hi);
    return {d.hi, d.lo + (x.lo - y.lo)};
}

// Adds x to the column sum (hi, lo), renormalised, so that column sums stay
// accurate however many rows slide through them.
[[gnu::always_inline]] inline void accumulate(double& hi, double& lo, DoubleDouble x) {
    const DoubleDouble s = two_sum(hi, x.hi);
    const DoubleDouble t = two_sum(s.hi, s.lo + (lo + x.lo));
    hi = t.hi;
    lo = t.lo;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// Written with & rather than &&, which would branch and keep loops scalar.
template <bool Nodata>
[[gnu::always_inline]] inline bool present(double v, double nodata) {
    return (v == v) & !(Nodata & (std::abs(v - nodata) < kNodataTolerance));
}

// Present values that enter the running sums.
[[gnu::always_inline]] inline bool ordinary(double v) { return std::abs(v) < kOrdinaryLimit; }

// One row entering the column sums and one leaving them (rows of NaN where
// the window reaches past the grid).
struct ColumnStep {
    const double* enters;
    const double* leaves;
    double* count;
    double* sum_hi;
    double* sum_lo;
    double* squares_hi;
    double* squares_lo;
    std::size_t cols;
    double nodata;
};

template <bool Squares, bool Nodata>
[[gnu::always_inline]] inline void column_step_arrays(const double* __restrict in, const double* __restrict out,
                                                      double* __restrict count, double* __restrict sum_hi,
                                                      double* __restrict sum_lo, double* __restrict squares_hi,
                                                      double* __restrict squares_lo, std::size_t cols,
                                                      double nodata) {
    for (std::size_t c = 0; c < cols; ++c) {
        const double a = in[c], b = out[c];
        const bool pa = present<Nodata>(a, nodata), pb = present<Nodata>(b, nodata);
        const double xa = pa & ordinary(a) ? a : 0.0;
        const double xb = pb & ordinary(b) ? b : 0.0;
        count[c] += (pa ? 1.0 : 0.0) - (pb ? 1.0 : 0.0);
        accumulate(sum_hi[c], sum_lo[c], two_sum(xa, -xb));
        if constexpr (Squares)
            accumulate(squares_hi[c], squares_lo[c], difference(two_prod(xa, xa), two_prod(xb, xb)));
    }
}

template <bool Squares, bool Nodata>
[[gnu::always_inline]] inline void column_step(const ColumnStep& t) {
    column_step_arrays<Squares, Nodata>(t.enters, t.leaves, t.count, t.sum_hi, t.sum_lo, t.squares_hi,
                                        t.squares_lo, t.cols, t.nodata);
}

using ColumnStepFn = void (*)(const ColumnStep&);

ColumnStepFn column_step_for(bool squares, bool nodata) {
    if (squares)
        return nodata ? IsaVariants<&column_step<true, true>>::pick() : IsaVariants<&column_step<true, false>>::pick();
    return nodata ? IsaVariants<&column_step<false, true>>::pick() : IsaVariants<&column_step<false, false>>::pick();
}

// The counts of special values that enter and leave, kept apart from the
// sums: only grids that hold such values need them.
void special_step(const WindowSumsRow& columns, const double* in, const double* out, std::size_t cols,
                  const WindowSumsPlan& plan) {
    auto kind = [&](double v, double infinity) { return !plan.missing(v) && v == infinity ? 1.0 : 0.0; };
    auto huge = [&](double v) { return std::isfinite(v) && !ordinary(v) && !plan.missing(v) ? 1.0 : 0.0; };
    for (std::size_t c = 0; c < cols; ++c) {
        columns.pos_inf[c] += kind(in[c], kInf) - kind(out[c], kInf);
        columns.neg_inf[c] += kind(in[c], -kInf) - kind(out[c], -kInf);
        columns.huge[c] += huge(in[c]) - huge(out[c]);
    }
}

}  // namespace

WindowSumsPlan plan_window_sums(const Raster<double>& grid, std::uint64_t radius, bool squares, bool use_nodata,
                                WindowShape shape) {
    const std::size_t rows = grid.rows(), cols = grid.cols();
    // An offset of a whole grid's extent or more lands nowhere.
    const std::size_t reach = static_cast<std::size_t>(std::min<std::uint64_t>(radius, std::max(rows, cols)));
    WindowSumsPlan plan{&grid, reach, squares, false, std::max(kMinBandRows, 2 * std::min(reach, rows) + 1),
                        use_nodata && grid.nodata().has_value()};
    if (shape == WindowShape::Disc && rows > 0 && cols > 0) {
        plan.half_width = disc_half_widths(radius, std::min(reach, rows - 1), cols - 1);
        plan.half_height = disc_half_widths(radius, std::min(reach, cols - 1), rows - 1);
    }
    std::atomic<bool> special{false};
    parallel_ranges(grid.size(), std::size_t{1} << 16, [&](std::size_t begin, std::size_t end) {
        bool found = false;
        for (std::size_t i = begin; i < end; ++i) {
            const double v = grid.data()[i];
            found |= !ordinary(v) && !plan.missing(v);
        }
        if (found) special.store(true, std::memory_order_relaxed);
    });
    plan.special = special.load();
    return plan;
}

WindowSumsBand::WindowSumsBand(const WindowSumsPlan& plan) : plan_(plan), cols_(plan.grid->cols()) {
    const std::size_t n = cols_;
    const std::span<double> store = thread_scratch<struct WindowSumsStore, double>(19 * n);
    std::size_t next = 0;
    auto take = [&](bool wanted) {
        if (!wanted) return std::span<double>{};
        const std::span<double> s = store.subspan(next, n);
        next += n;
        return s;
    };
    for (WindowSumsRow* sums : {&columns_, &window_}) {
        sums->count = take(true);
        sums->sum_hi = take(true);
        sums->sum_lo = take(true);
        sums->squares_hi = take(plan.squares);
        sums->squares_lo = take(plan.squares);
        sums->pos_inf = take(plan.special);
        sums->neg_inf = take(plan.special);
        sums->huge = take(plan.special);
    }
    step_hi_ = take(true);
    step_lo_ = take(true);
    missing_row_ = take(true);
    std::fill(missing_row_.begin(), missing_row_.end(), std::numeric_limits<double>::quiet_NaN());
}

const WindowSumsRow& WindowSumsBand::row(std::size_t r) {
    const bool disc = plan_.disc();
    if (r != next_row_)
        disc ? start_disc_at(r) : start_at(r);
    else
        disc ? slide_disc_down(r) : slide_down(r);
    next_row_ = r + 1;
    // A disc's sums are already those of the windows.
    if (disc) return columns_;
    slide_along();
    return window_;
}

// The sums of the disc windows of row r, added up row segment by row
// segment: the segment dr rows away, of half-width w, is the row shifted by
// each dc in [-w, w].
void WindowSumsBand::start_disc_at(std::size_t r) {
    for (const std::span<double> s : {columns_.count, columns_.sum_hi, columns_.sum_lo, columns_.squares_hi,
                                      columns_.squares_lo, columns_.pos_inf, columns_.neg_inf, columns_.huge})
        std::fill(s.begin(), s.end(), 0.0);
    const std::size_t rows = plan_.grid->rows();
    const std::size_t reach = plan_.half_width.size() - 1;
    const std::size_t last = std::min(rows - 1, r + reach);
    for (std::size_t k = r - std::min(r, reach); k <= last; ++k) {
        const auto w = static_cast<std::ptrdiff_t>(plan_.half_width[k > r ? k - r : r - k]);
        for (std::ptrdiff_t dc = -w; dc <= w; ++dc) update_columns(plan_.grid->row(k), missing_row_.data(), dc);
    }
}

// Moves the disc sums from row r - 1 to row r: for each column offset dc the
// cell at the bottom of its column segment enters and the one above its top
// leaves, where they exist.
void WindowSumsBand::slide_disc_down(std::size_t r) {
    const std::size_t rows = plan_.grid->rows();
    const std::size_t reach = plan_.half_height.size() - 1;
    for (std::size_t b = 0; b <= reach; ++b) {
        const std::size_t h = plan_.half_height[b];
        const bool enters = r + h < rows;
        const bool leaves = r > h;
        if (!enters && !leaves) continue;
        const double* in = enters ? plan_.grid->row(r + h) : missing_row_.data();
        const double* out = leaves ? plan_.grid->row(r - h - 1) : missing_row_.data();
        const auto dc = static_cast<std::ptrdiff_t>(b);
        update_columns(in, out, -dc);
        if (b > 0) update_columns(in, out, dc);
    }
}

// Column sums of the window rows of row r, added up afresh.
void WindowSumsBand::start_at(std::size_t r) {
    for (const std::span<double> s : {columns_.count, columns_.sum_hi, columns_.sum_lo, columns_.squares_hi,
                                      columns_.squares_lo, columns_.pos_inf, columns_.neg_inf, columns_.huge})
        std::fill(s.begin(), s.end(), 0.0);
    const std::size_t rows = plan_.grid->rows();
    const std::size_t last = std::min(rows - 1, r + plan_.radius);
    for (std::size_t k = r - std::min(r, plan_.radius); k <= last; ++k)
        update_columns(plan_.grid->row(k), missing_row_.data());
}

// Moves the column sums from row r - 1 to row r: the row r + radius enters
// and the row r - radius - 1 leaves, where they exist.
void WindowSumsBand::slide_down(std::size_t r) {
    const std::size_t reach = plan_.radius;
    const bool enters = r + reach < plan_.grid->rows();
    const bool leaves = r > reach;
    if (!enters && !leaves) return;
    update_columns(enters ? plan_.grid->row(r + reach) : missing_row_.data(),
                   leaves ? plan_.grid->row(r - reach - 1) : missing_row_.data());
}

void WindowSumsBand::update_columns(const double* enters, const double* leaves, std::ptrdiff_t dc) {
    const Raster<double>& grid = *plan_.grid;
    // Cells c whose shifted cell c + dc lies on the grid: [first, first + n).
    const std::size_t shift = static_cast<std::size_t>(dc < 0 ? -dc : dc);
    if (shift >= cols_) return;
    const std::size_t first = dc < 0 ? shift : 0, n = cols_ - shift;
    const std::size_t from = dc < 0 ? 0 : shift;  // the shifted cell of `first`
    auto part = [&](std::span<double> s) { return s.empty() ? s : s.subspan(first, n); };
    const ColumnStep step{enters + from,
                          leaves + from,
                          part(columns_.count).data(),
                          part(columns_.sum_hi).data(),
                          part(columns_.sum_lo).data(),
                          part(columns_.squares_hi).data(),
                          part(columns_.squares_lo).data(),
                          n,
                          grid.nodata().value_or(0.0)};
    column_step_for(plan_.squares, plan_.nodata)(step);
    if (plan_.special) {
        const WindowSumsRow shifted{.count = part(columns_.count),
                                    .pos_inf = part(columns_.pos_inf),
                                    .neg_inf = part(columns_.neg_inf),
                                    .huge = part(columns_.huge)};
        special_step(shifted, enters + from, leaves + from, n, plan_);
    }
}

namespace {

// Window sums along a row of column sums c (exact: counts): w[k] is the sum
// of c over [k - reach, k + reach], clipped.
void slide_exact(std::span<const double> c, std::span<double> w, std::size_t reach) {
    const std::size_t n = c.size();
    double total = 0.0;
    for (std::size_t k = 0; k <= std::min(reach, n - 1); ++k) total += c[k];
    for (std::size_t k = 0; k < n; ++k) {
        w[k] = total;
        if (k + 1 + reach < n) total += c[k + 1 + reach];
        if (k >= reach) total -= c[k - reach];
    }
}

// The steps along a row of double-double column sums: step[k] takes the
// window sum of cell k to that of cell k + 1. Over [first, last) the column
// k + 1 + reach enters (if Enters) and the column k - reach leaves (if
// Leaves); the row splits into at most three such pieces.
template <bool Enters, bool Leaves>
[[gnu::always_inline]] inline void steps_between(const double* __restrict hi, const double* __restrict lo,
                                                 double* __restrict step_hi, double* __restrict step_lo,
                                                 std::size_t first, std::size_t last, std::size_t reach) {
    for (std::size_t k = first; k < last; ++k) {
        const DoubleDouble enters = Enters ? DoubleDouble{hi[k + 1 + reach], lo[k + 1 + reach]} : DoubleDouble{};
        const DoubleDouble leaves = Leaves ? DoubleDouble{hi[k - reach], lo[k - reach]} : DoubleDouble{};
        const DoubleDouble d = enters - leaves;
        step_hi[k] = d.hi;
        step_lo[k] = d.lo;
    }
}

[[gnu::always_inline]] inline void slide_steps(const double* hi, const double* lo, double* step_hi,
                                               double* step_lo, std::size_t n, std::size_t reach) {
    // Columns enter while k < n - 1 - reach and leave once k >= reach.
    const std::size_t steps = n - 1;
    const std::size_t enter_end = std::min(steps, n - 1 - std::min(reach, n - 1));
    const std::size_t leave_begin = std::min(steps, reach);
    const std::size_t a = std::min(enter_end, leave_begin), b = std::max(enter_end, leave_begin);
    steps_between<true, false>(hi, lo, step_hi, step_lo, 0, a, reach);
    if (enter_end < leave_begin)
        steps_between<false, false>(hi, lo, step_hi, step_lo, a, b, reach);
    else
        steps_between<true, true>(hi, lo, step_hi, step_lo, a, b, reach);
    steps_between<false, true>(hi, lo, step_hi, step_lo, b, steps, reach);
}

// The same for double-double column sums (hi, lo): the steps are formed
// first (vectorised), so that the running sum along the row takes one
// compensated addition per cell.
void slide_compensated(std::span<const double> hi, std::span<const double> lo, std::span<double> w_hi,
                       std::span<double> w_lo, std::span<double> step_hi, std::span<double> step_lo,
                       std::size_t reach) {
    const std::size_t n = hi.size();
    IsaVariants<slide_steps>::pick()(hi.data(), lo.data(), step_hi.data(), step_lo.data(), n, reach);
    Running total;
    for (std::size_t k = 0; k <= std::min(reach, n - 1); ++k) total.add({hi[k], lo[k]});
    for (std::size_t k = 0; k < n; ++k) {
        const DoubleDouble v = total.value();
        w_hi[k] = v.hi;
        w_lo[k] = v.lo;
        if (k + 1 == n) break;
        if (k % kFoldEvery == 0) total = {v.hi, v.lo};
        total.add({step_hi[k], step_lo[k]});
    }
}

}  // namespace

void WindowSumsBand::slide_along() {
    const std::size_t reach = std::min(plan_.radius, cols_);
    slide_exact(columns_.count, window_.count, reach);
    slide_compensated(columns_.sum_hi, columns_.sum_lo, window_.sum_hi, window_.sum_lo, step_hi_, step_lo_, reach);
    if (plan_.squares)
        slide_compensated(columns_.squares_hi, columns_.squares_lo, window_.squares_hi, window_.squares_lo,
                          step_hi_, step_lo_, reach);
    if (plan_.special) {
        slide_exact(columns_.pos_inf, window_.pos_inf, reach);
        slide_exact(columns_.neg_inf, window_.neg_inf, reach);
        slide_exact(columns_.huge, window_.huge, reach);
    }
}

}  // namespace velmora::core
