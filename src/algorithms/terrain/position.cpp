#include "algorithms/terrain/position.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/double_double.hpp"
#include "core/parallel.hpp"
#include "core/simd.hpp"
#include "core/square_window.hpp"
#include "core/vectorize.hpp"
#include "core/window_sums.hpp"

namespace velmora::terrain {

using core::kNaN;

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

constexpr double kFlatVariance = 1e-20;

enum class Statistic { Tpi, Tri, Dev };

// The largest radius whose windows are summed directly, one per statistic:
// where the direct sum costs as much as the running window sums (measured
// on this library's kernels: both cost the same at radius 4 to 5 for TPI and
// DEV), and never below the Python function's default radius, so that
// default calls keep their exact direct-sum values (DEV's default is 10).
template <Statistic S>
constexpr std::uint64_t kDirectUpTo = S == Statistic::Dev ? 10 : 4;

// One row of centres whose windows lie wholly on the grid.
struct RowTask {
    const double* row;      // first cell of the centre row
    std::ptrdiff_t stride;  // cells per grid row
    std::ptrdiff_t radius;
    core::IndexRange columns;
    double nodata;          // compared only when the raster has one
    double* out;            // the output row
};

// How a kernel treats neighbours: the raster may have a nodata value to
// compare with, and when no cell the row's windows can reach is missing,
// nothing needs testing at all.
enum class Missing { None, NaN, NaNOrNodata };

template <Missing M>
inline bool is_missing(double v, double nodata) {
    if constexpr (M == Missing::NaNOrNodata) return std::isnan(v) || std::abs(v - nodata) < core::kNodataTolerance;
    return std::isnan(v);
}

// The statistic of one cell from its neighbour count n and its sums: for
// TPI `sum` is the sum of the neighbours; for TRI and DEV `sum` and `squares`
// are the sums of their differences from the centre z, v - z and (v - z)^2.
// DEV works with the differences because on flat ground at altitude the
// mean of the squares and the square of the mean agree in nearly every
// digit: the variance of the differences is the same quantity and keeps its
// digits. Its numerator z - m, with m = z + sum / n, is -sum / n exactly.
template <Statistic S>
inline double finish(double z, double n, double sum, double squares) {
    if constexpr (S == Statistic::Tpi) {
        return n > 0.0 ? z - sum / n : kNaN;
    } else if constexpr (S == Statistic::Tri) {
        return n > 0.0 ? std::sqrt(squares / n) : kNaN;
    } else {
        // Written without an early return, so that loops over cells vectorise.
        const double shift = sum / n;
        const double variance = squares / n - shift * shift;
        const double value = variance < kFlatVariance ? 0.0 : -shift / std::sqrt(variance);
        return n >= 2.0 ? value : kNaN;
    }
}

// The statistic of a cell whose centre or window holds an infinity, exactly
// as the direct sum in any order gives it: `pos` and `neg` count the +inf and
// -inf neighbours, `finite` sums the ordinary cells of the window (the centre
// included when it is finite). A difference v - z is an infinity, or NaN for
// two equal infinities; any infinity makes the squares +inf.
template <Statistic S>
double with_infinities(double z, double n, double pos, double neg, core::DoubleDouble finite) {
    if constexpr (S == Statistic::Tpi) {
        const double sum = pos > 0.0 && neg > 0.0 ? kNaN
                           : pos > 0.0           ? kInfinity
                           : neg > 0.0           ? -kInfinity
                                                 : core::to_double(finite - core::DoubleDouble{std::isinf(z) ? 0.0 : z});
        return finish<S>(z, n, sum, 0.0);
    } else {
        double sum, squares = kInfinity;
        if (!std::isinf(z)) {
            sum = pos > 0.0 && neg > 0.0 ? kNaN : pos > 0.0 ? kInfinity : -kInfinity;
        } else {
            const bool equal_infinity = z > 0.0 ? pos > 0.0 : neg > 0.0;
            sum = equal_infinity ? kNaN : -z;
            if (equal_infinity) squares = kNaN;
        }
        return finish<S>(z, n, sum, squares);
    }
}

// Several neighbouring centres are summed side by side, one per vector lane
// (core::Simd): every lane visits its own window in the fixed order and adds
// exactly what a lone cell would, a missing neighbour adding +0.0 (a sum that
// starts at +0.0 never becomes -0.0, so adding +0.0 leaves it unchanged).

// The lanes of x that hold a value.
template <Missing M, std::size_t Lanes>
[[gnu::always_inline]] inline typename core::Simd<Lanes>::Mask present(typename core::Simd<Lanes>::Vec x,
                                                                      double nodata) {
    typename core::Simd<Lanes>::Mask m = x == x;
    if constexpr (M == Missing::NaNOrNodata) {
        // |d| < tolerance, written so that it also holds lane by lane.
        const auto d = x - nodata;
        m &= ~((d < core::kNodataTolerance) & (d > -core::kNodataTolerance));
    }
    return m;
}

// The sums of a block of Lanes x Vectors neighbouring cells, then their
// statistics.
template <Statistic S, Missing M, std::size_t Lanes, std::size_t Vectors>
[[gnu::always_inline]] inline void window_block(const RowTask& t, std::size_t c0) {
    using V = core::Simd<Lanes>;
    using Vec = typename V::Vec;
    using Mask = typename V::Mask;
    const double* centre = t.row + c0;
    Vec n[Vectors] = {}, sum[Vectors] = {}, squares[Vectors] = {}, z[Vectors];
    for (std::size_t u = 0; u < Vectors; ++u) z[u] = V::load(centre + u * Lanes);
    const Vec one = Vec{} + 1.0;
    const std::ptrdiff_t stride = t.stride;
    core::for_each_square_offset(t.radius, false, [&](std::ptrdiff_t dr, std::ptrdiff_t dc) {
        const double* v = centre + dr * stride + dc;
        for (std::size_t u = 0; u < Vectors; ++u) {
            const Vec x = V::load(v + u * Lanes);
            Vec add = x, add_squared = x;
            if constexpr (S != Statistic::Tpi) {
                add = x - z[u];
                add_squared = add * add;
            }
            if constexpr (M != Missing::None) {
                const Mask ok = present<M, Lanes>(x, t.nodata);
                n[u] += V::keep(one, ok);
                add = V::keep(add, ok);
                add_squared = V::keep(add_squared, ok);
            }
            if constexpr (S != Statistic::Tri) sum[u] += add;
            if constexpr (S != Statistic::Tpi) squares[u] += add_squared;
        }
    });
    // Without missing cells every lane counted every neighbour.
    const double full = static_cast<double>((2 * t.radius + 1) * (2 * t.radius + 1) - 1);
    for (std::size_t u = 0; u < Vectors; ++u) {
        double zs[Lanes], ns[Lanes], sums[Lanes], sq[Lanes];
        V::store(zs, z[u]);
        V::store(ns, n[u]);
        V::store(sums, sum[u]);
        V::store(sq, squares[u]);
        for (std::size_t k = 0; k < Lanes; ++k)
            t.out[c0 + u * Lanes + k] = is_missing<M>(zs[k], t.nodata)
                                            ? kNaN
                                            : finish<S>(zs[k], M == Missing::None ? full : ns[k], sums[k], sq[k]);
    }
}

// The scalar twin of window_block for the cells left over at the row's end.
template <Statistic S, Missing M>
[[gnu::always_inline]] inline void window_cell(const RowTask& t, std::size_t c) {
    const double* centre = t.row + c;
    const double z = *centre;
    double n = 0.0, sum = 0.0, squares = 0.0;
    core::for_each_square_offset(t.radius, false, [&](std::ptrdiff_t dr, std::ptrdiff_t dc) {
        const double x = centre[dr * t.stride + dc];
        if (M != Missing::None && is_missing<M>(x, t.nodata)) {
            // Adding +0.0 to the sums would change nothing.
            return;
        }
        n += 1.0;
        if constexpr (S == Statistic::Tpi) sum += x;
        if constexpr (S == Statistic::Dev) sum += x - z;
        if constexpr (S != Statistic::Tpi) squares += (x - z) * (x - z);
    });
    t.out[c] = is_missing<M>(z, t.nodata) ? kNaN : finish<S>(z, n, sum, squares);
}

template <Statistic S, Missing M, std::size_t Lanes, std::size_t Vectors>
[[gnu::always_inline]] inline void row_of(const RowTask& t) {
    constexpr std::size_t kBlock = Lanes * Vectors;
    std::size_t c = t.columns.begin;
    for (; c + kBlock <= t.columns.end; c += kBlock) window_block<S, M, Lanes, Vectors>(t, c);
    for (; c < t.columns.end; ++c) window_cell<S, M>(t, c);
}

template <Statistic S, std::size_t Lanes, std::size_t Vectors>
[[gnu::always_inline]] inline void row_kernel(const RowTask& t, Missing m) {
    switch (m) {
        case Missing::None: return row_of<S, Missing::None, Lanes, Vectors>(t);
        case Missing::NaN: return row_of<S, Missing::NaN, Lanes, Vectors>(t);
        case Missing::NaNOrNodata: return row_of<S, Missing::NaNOrNodata, Lanes, Vectors>(t);
    }
}

// One kernel per instruction set, each with the block that fits its
// registers: four vectors of lanes per sum (32 cells in 512-bit registers,
// 16 in 256-bit ones, 8 in the baseline's 128-bit ones). Vectors wider than
// the hardware would be split through memory, so the width follows the set.
using RowFn = void (*)(const RowTask&, Missing);

template <Statistic S>
VELMORA_TARGET_AVX512 void row_avx512(const RowTask& t, Missing m) {
    row_kernel<S, 8, 4>(t, m);
}
template <Statistic S>
VELMORA_TARGET_AVX2 void row_avx2(const RowTask& t, Missing m) {
    row_kernel<S, 4, 4>(t, m);
}
template <Statistic S>
void row_baseline(const RowTask& t, Missing m) {
    row_kernel<S, 2, 4>(t, m);
}

template <Statistic S>
RowFn row_for_this_processor() {
    return core::pick_variant<RowFn>(row_avx512<S>, row_avx2<S>, row_baseline<S>);
}

// For every row, how many rows up to and including it hold a missing cell:
// the rows of a band [a, b] are all complete when the counts at a - 1 and b
// agree.
std::vector<std::size_t> incomplete_rows_through(const core::Raster<double>& dem) {
    const std::size_t rows = dem.rows(), cols = dem.cols();
    std::vector<std::size_t> count(rows);
    core::parallel_for(rows, core::row_grain(cols), [&](std::size_t r) {
        const double* row = dem.row(r);
        bool missing = false;
        for (std::size_t c = 0; c < cols; ++c) missing |= dem.is_nodata(row[c]);
        count[r] = missing;
    });
    for (std::size_t r = 1; r < rows; ++r) count[r] += count[r - 1];
    return count;
}

// Windows summed directly, in visiting order, by the kernel of this
// processor's instruction set. Rows whose windows reach no missing cell take
// the kernel without missing-cell tests.
template <Statistic S>
core::Buffer<double> by_direct_sums(const core::Raster<double>& dem, std::uint64_t radius,
                                    const core::SquareInterior& inside) {
    const std::size_t rows = dem.rows(), cols = dem.cols();
    const RowFn row = row_for_this_processor<S>();
    const auto reach = static_cast<std::ptrdiff_t>(radius);  // radius < rows and < cols here
    const Missing missing = dem.nodata() ? Missing::NaNOrNodata : Missing::NaN;
    const double nodata = dem.nodata().value_or(0.0);
    const std::vector<std::size_t> incomplete = incomplete_rows_through(dem);
    return core::parallel_rows<double>(rows, cols, kNaN, [&](std::size_t r, std::span<double> out) {
        if (!inside.rows.contains(r)) return;
        const std::size_t first = r - radius, last = r + radius;
        const bool complete = incomplete[last] == (first ? incomplete[first - 1] : 0);
        const RowTask task{dem.row(r), static_cast<std::ptrdiff_t>(cols), reach, inside.cols, nodata, out.data()};
        row(task, complete ? Missing::None : missing);
    });
}

// The statistic of the cells of a row from the sums of their windows, for
// centres and windows free of infinite and huge values (the others are
// redone afterwards); missing centres give NaN. The differences from the
// centre z come from the sums in double-double arithmetic:
//   sum of v - z       = sum - count * z
//   sum of (v - z)^2   = squares - z * (sum + sum of (v - z))
// The centre adds nothing to either; it is only left out of the count.
struct SumsTask {
    const double* z;
    const core::WindowSumsRow* sums;
    core::IndexRange columns;
    double nodata;  // compared only when the raster has one
    double* out;
};

template <Statistic S, Missing M>
[[gnu::always_inline]] inline void finish_from_sums(const SumsTask& t) {
    const double* __restrict z_row = t.z;
    const double* __restrict counts = t.sums->count.data();
    const double* __restrict sum_hi = t.sums->sum_hi.data();
    const double* __restrict sum_lo = t.sums->sum_lo.data();
    const double* __restrict squares_hi = t.sums->squares_hi.data();
    const double* __restrict squares_lo = t.sums->squares_lo.data();
    double* __restrict out = t.out;
    for (std::size_t c = t.columns.begin; c < t.columns.end; ++c) {
        const double z = z_row[c], count = counts[c];
        const double n = count - 1.0;
        const core::DoubleDouble sum{sum_hi[c], sum_lo[c]};
        const core::DoubleDouble deviation = sum - core::two_prod(count, z);
        double value;
        if constexpr (S == Statistic::Tpi) {
            // z minus the neighbours' mean is minus their mean difference.
            value = n > 0.0 ? -core::to_double(deviation) / n : kNaN;
        } else {
            const core::DoubleDouble squared = core::DoubleDouble{squares_hi[c], squares_lo[c]} - (sum + deviation) * z;
            value = finish<S>(z, n, core::to_double(deviation), core::to_double(squared));
        }
        out[c] = is_missing<M>(z, t.nodata) ? kNaN : value;
    }
}

using SumsFn = void (*)(const SumsTask&);

template <Statistic S>
SumsFn finish_from_sums_for(bool nodata) {
    return nodata ? core::IsaVariants<&finish_from_sums<S, Missing::NaNOrNodata>>::pick()
                  : core::IsaVariants<&finish_from_sums<S, Missing::NaN>>::pick();
}

// Redoes the cells of a row whose centre or window holds an infinite or huge
// value: infinities by their rules, huge values (too large for the running
// sums) by summing the window directly.
template <Statistic S, Missing M>
void redo_special_cells(const RowTask& t, const core::WindowSumsRow& w) {
    for (std::size_t c = t.columns.begin; c < t.columns.end; ++c) {
        const double z = t.row[c];
        if (is_missing<M>(z, t.nodata)) continue;
        if (w.huge[c] > 0.0) {
            window_cell<S, M>(t, c);
            continue;
        }
        const double pos = w.pos_inf[c] - (z == kInfinity), neg = w.neg_inf[c] - (z == -kInfinity);
        if (pos > 0.0 || neg > 0.0 || std::isinf(z))
            t.out[c] = with_infinities<S>(z, w.count[c] - 1.0, pos, neg, w.sum(c));
    }
}

// Windows summed by the core's running window sums, whose cost per cell does
// not depend on the radius.
template <Statistic S>
core::Buffer<double> by_running_sums(const core::Raster<double>& dem, std::uint64_t radius,
                                     const core::SquareInterior& inside) {
    const std::size_t rows = dem.rows(), cols = dem.cols();
    core::Buffer<double> out(rows * cols);
    core::parallel_for(rows, core::row_grain(cols), [&](std::size_t r) {
        if (!inside.rows.contains(r)) std::fill(out.data() + r * cols, out.data() + (r + 1) * cols, kNaN);
    });
    const auto reach = static_cast<std::ptrdiff_t>(radius);  // radius < rows and < cols here
    const double nodata = dem.nodata().value_or(0.0);
    const SumsFn finish_row = finish_from_sums_for<S>(dem.nodata().has_value());
    core::for_each_window_sums(dem, radius, S != Statistic::Tpi, inside.rows,
                               [&](std::size_t r, const core::WindowSumsRow& sums) {
        double* row = out.data() + r * cols;
        std::fill(row, row + inside.cols.begin, kNaN);
        std::fill(row + inside.cols.end, row + cols, kNaN);
        finish_row({dem.row(r), &sums, inside.cols, nodata, row});
        if (!sums.any_special()) return;
        const RowTask t{dem.row(r), static_cast<std::ptrdiff_t>(cols), reach, inside.cols, nodata, row};
        if (dem.nodata())
            redo_special_cells<S, Missing::NaNOrNodata>(t, sums);
        else
            redo_special_cells<S, Missing::NaN>(t, sums);
    });
    return out;
}

template <Statistic S>
core::Raster<double> window_statistic(const core::Raster<double>& dem, std::uint64_t radius) {
    const std::size_t rows = dem.rows(), cols = dem.cols();
    const core::SquareInterior inside = core::square_interior(rows, cols, radius);
    auto data = inside.empty()                ? core::Buffer<double>(rows * cols, kNaN)
                : radius <= kDirectUpTo<S>    ? by_direct_sums<S>(dem, radius, inside)
                                              : by_running_sums<S>(dem, radius, inside);
    auto result = dem.with_same_meta(std::move(data));
    result.set_nodata(kNaN);
    return result;
}

}  // namespace

core::Raster<double> tpi(const core::Raster<double>& dem, std::uint64_t radius) {
    return window_statistic<Statistic::Tpi>(dem, radius);
}

core::Raster<double> tri(const core::Raster<double>& dem, std::uint64_t radius) {
    return window_statistic<Statistic::Tri>(dem, radius);
}

core::Raster<double> dev(const core::Raster<double>& dem, std::uint64_t radius) {
    return window_statistic<Statistic::Dev>(dem, radius);
}

}  // namespace velmora::terrain
