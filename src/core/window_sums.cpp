#include "core/window_sums.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "core/buffer.hpp"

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
DoubleDouble difference(DoubleDouble x, DoubleDouble y) {
    const DoubleDouble d = two_sum(x.hi, -y.hi);
    return {d.hi, d.lo + (x.lo - y.lo)};
}

// Adds x to the column sum (hi, lo), renormalised, so that column sums stay
// accurate however many rows slide through them.
void accumulate(double& hi, double& lo, DoubleDouble x) {
    const DoubleDouble s = two_sum(hi, x.hi);
    const DoubleDouble t = two_sum(s.hi, s.lo + (lo + x.lo));
    hi = t.hi;
    lo = t.lo;
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// How one cell enters the sums.
struct Cell {
    double present;  // 1 or 0
    double ordinary; // the value when present and summed, else 0

    static Cell of(double v, bool has_nodata, double nodata) {
        const bool here = !std::isnan(v) && !(has_nodata && std::abs(v - nodata) < kNodataTolerance);
        return {here ? 1.0 : 0.0, here && std::abs(v) < kOrdinaryLimit ? v : 0.0};
    }
};

}  // namespace

WindowSumsPlan plan_window_sums(const Raster<double>& grid, std::uint64_t radius, bool squares) {
    const std::size_t rows = grid.rows(), cols = grid.cols();
    // An offset of a whole grid's extent or more lands nowhere.
    const std::size_t reach = static_cast<std::size_t>(std::min<std::uint64_t>(radius, std::max(rows, cols)));
    std::atomic<bool> special{false};
    parallel_ranges(grid.size(), std::size_t{1} << 16, [&](std::size_t begin, std::size_t end) {
        bool found = false;
        for (std::size_t i = begin; i < end; ++i) {
            const double v = grid.data()[i];
            found |= !(std::abs(v) < kOrdinaryLimit) && !grid.is_nodata(v);
        }
        if (found) special.store(true, std::memory_order_relaxed);
    });
    const std::size_t band = std::max(kMinBandRows, 2 * std::min(reach, rows) + 1);
    return {&grid, reach, squares, special.load(), band};
}

WindowSumsBand::WindowSumsBand(const WindowSumsPlan& plan) : plan_(plan), cols_(plan.grid->cols()) {
    const std::size_t n = cols_;
    const std::span<double> store = thread_scratch<struct WindowSumsStore, double>(18 * n);
    std::size_t next = 0;
    auto take = [&](bool wanted) {
        if (!wanted) return std::span<double>{};
        const std::span<double> s = store.subspan(next, n);
        next += n;
        return s;
    };
    for (WindowSumsRow* sums : {&columns_, &window_}) {
        sums->count_ = take(true);
        sums->sum_hi_ = take(true);
        sums->sum_lo_ = take(true);
        sums->squares_hi_ = take(plan.squares);
        sums->squares_lo_ = take(plan.squares);
        sums->pos_inf_ = take(plan.special);
        sums->neg_inf_ = take(plan.special);
        sums->huge_ = take(plan.special);
    }
    step_hi_ = take(true);
    step_lo_ = take(true);
}

const WindowSumsRow& WindowSumsBand::row(std::size_t r) {
    const std::size_t rows = plan_.grid->rows();
    const std::size_t reach = plan_.radius;
    if (r != next_row_) {
        for (auto* s : {&columns_.count_, &columns_.sum_hi_, &columns_.sum_lo_, &columns_.squares_hi_,
                        &columns_.squares_lo_, &columns_.pos_inf_, &columns_.neg_inf_, &columns_.huge_})
            std::fill(s->begin(), s->end(), 0.0);
        add_rows(r - std::min(r, reach), std::min(rows - 1, r + reach));
    } else {
        slide_down(r);
    }
    next_row_ = r + 1;
    slide_along();
    return window_;
}

// Adds grid rows [first, last] to the column sums.
void WindowSumsBand::add_rows(std::size_t first, std::size_t last) {
    for (std::size_t r = first; r <= last; ++r) {
        const double* in = plan_.grid->row(r);
        const bool has_nodata = plan_.grid->nodata().has_value();
        const double nodata = plan_.grid->nodata().value_or(0.0);
        for (std::size_t c = 0; c < cols_; ++c) {
            const Cell a = Cell::of(in[c], has_nodata, nodata);
            columns_.count_[c] += a.present;
            accumulate(columns_.sum_hi_[c], columns_.sum_lo_[c], {a.ordinary, 0.0});
            if (plan_.squares)
                accumulate(columns_.squares_hi_[c], columns_.squares_lo_[c], two_prod(a.ordinary, a.ordinary));
            if (plan_.special) {
                columns_.pos_inf_[c] += a.present * (in[c] == kInf);
                columns_.neg_inf_[c] += a.present * (in[c] == -kInf);
                columns_.huge_[c] += a.present * (std::isfinite(in[c]) && !(std::abs(in[c]) < kOrdinaryLimit));
            }
        }
    }
}

// Moves the column sums from row r - 1 to row r: the row r + radius enters
// and the row r - radius - 1 leaves, where they exist.
void WindowSumsBand::slide_down(std::size_t r) {
    const std::size_t rows = plan_.grid->rows();
    const std::size_t reach = plan_.radius;
    const bool enters = r + reach < rows;
    const bool leaves = r > reach;
    if (!enters && !leaves) return;
    const double* in = enters ? plan_.grid->row(r + reach) : nullptr;
    const double* out = leaves ? plan_.grid->row(r - reach - 1) : nullptr;
    const bool has_nodata = plan_.grid->nodata().has_value();
    const double nodata = plan_.grid->nodata().value_or(0.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t c = 0; c < cols_; ++c) {
        const double va = in ? in[c] : nan, vb = out ? out[c] : nan;
        const Cell a = Cell::of(va, has_nodata, nodata), b = Cell::of(vb, has_nodata, nodata);
        columns_.count_[c] += a.present - b.present;
        accumulate(columns_.sum_hi_[c], columns_.sum_lo_[c], two_sum(a.ordinary, -b.ordinary));
        if (plan_.squares)
            accumulate(columns_.squares_hi_[c], columns_.squares_lo_[c],
                       difference(two_prod(a.ordinary, a.ordinary), two_prod(b.ordinary, b.ordinary)));
        if (plan_.special) {
            columns_.pos_inf_[c] += a.present * (va == kInf) - b.present * (vb == kInf);
            columns_.neg_inf_[c] += a.present * (va == -kInf) - b.present * (vb == -kInf);
            columns_.huge_[c] += a.present * (std::isfinite(va) && !(std::abs(va) < kOrdinaryLimit)) -
                                 b.present * (std::isfinite(vb) && !(std::abs(vb) < kOrdinaryLimit));
        }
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

// The same for double-double column sums (hi, lo). The step from cell k to
// k + 1 is formed first, so that the running sum takes one compensated
// addition per cell.
void slide_compensated(std::span<const double> hi, std::span<const double> lo, std::span<double> w_hi,
                       std::span<double> w_lo, std::span<double> step_hi, std::span<double> step_lo,
                       std::size_t reach) {
    const std::size_t n = hi.size();
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const DoubleDouble enters = k + 1 + reach < n ? DoubleDouble{hi[k + 1 + reach], lo[k + 1 + reach]}
                                                      : DoubleDouble{};
        const DoubleDouble leaves = k >= reach ? DoubleDouble{hi[k - reach], lo[k - reach]} : DoubleDouble{};
        const DoubleDouble d = enters - leaves;
        step_hi[k] = d.hi;
        step_lo[k] = d.lo;
    }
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
    slide_exact(columns_.count_, window_.count_, reach);
    slide_compensated(columns_.sum_hi_, columns_.sum_lo_, window_.sum_hi_, window_.sum_lo_, step_hi_, step_lo_,
                      reach);
    if (plan_.squares)
        slide_compensated(columns_.squares_hi_, columns_.squares_lo_, window_.squares_hi_, window_.squares_lo_,
                          step_hi_, step_lo_, reach);
    if (plan_.special) {
        slide_exact(columns_.pos_inf_, window_.pos_inf_, reach);
        slide_exact(columns_.neg_inf_, window_.neg_inf_, reach);
        slide_exact(columns_.huge_, window_.huge_, reach);
    }
}

}  // namespace velmora::core
