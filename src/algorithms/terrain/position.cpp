#include "algorithms/terrain/position.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/parallel.hpp"
#include "core/square_window.hpp"
#include "core/vectorize.hpp"

namespace velmora::terrain {

using core::kNaN;

namespace {

constexpr double kFlatVariance = 1e-20;

enum class Statistic { Tpi, Tri, Dev };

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

// The statistic of one cell from its neighbour count n and its sums.
template <Statistic S>
inline double finish(double z, double n, double sum, double squares) {
    if constexpr (S == Statistic::Tpi) {
        return n > 0.0 ? z - sum / n : kNaN;
    } else if constexpr (S == Statistic::Tri) {
        return n > 0.0 ? std::sqrt(squares / n) : kNaN;
    } else {
        if (!(n >= 2.0)) return kNaN;
        const double mean = sum / n;
        const double variance = squares / n - mean * mean;
        return variance < kFlatVariance ? 0.0 : (z - mean) / std::sqrt(variance);
    }
}

// Several neighbouring centres are summed side by side, one per vector lane:
// every lane visits its own window in the fixed order and adds exactly what a
// lone cell would, a missing neighbour adding +0.0 (a sum that starts at +0.0
// never becomes -0.0, so adding +0.0 leaves it unchanged). Masks are the
// all-ones / all-zeros lanes of vector comparisons. The helpers take and
// return vectors wider than the default calling convention knows; they are
// always inlined into the per-instruction-set kernels, so GCC's note about
// that ABI does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
template <std::size_t Lanes>
struct Simd {
    // (typedef, not using: GCC keeps a dependent vector_size only here.)
    typedef double Vec __attribute__((vector_size(Lanes * sizeof(double))));
    typedef std::int64_t Mask __attribute__((vector_size(Lanes * sizeof(double))));

    [[gnu::always_inline]] static Vec load(const double* p) {
        Vec v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    }

    [[gnu::always_inline]] static void store(double* p, Vec v) { __builtin_memcpy(p, &v, sizeof v); }

    // x where the mask is set, +0.0 elsewhere.
    [[gnu::always_inline]] static Vec keep(Vec x, Mask m) {
        return reinterpret_cast<Vec>(reinterpret_cast<Mask>(x) & m);
    }

    template <Missing M>
    [[gnu::always_inline]] static Mask present(Vec x, double nodata) {
        Mask m = x == x;
        if constexpr (M == Missing::NaNOrNodata) {
            // |d| < tolerance, written so that it also holds lane by lane.
            const Vec d = x - nodata;
            m &= ~((d < core::kNodataTolerance) & (d > -core::kNodataTolerance));
        }
        return m;
    }
};

// The sums of a block of Lanes x Vectors neighbouring cells, then their
// statistics.
template <Statistic S, Missing M, std::size_t Lanes, std::size_t Vectors>
[[gnu::always_inline]] inline void window_block(const RowTask& t, std::size_t c0) {
    using V = Simd<Lanes>;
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
            Vec add = x, add_squared;
            if constexpr (S == Statistic::Tri) {
                const Vec d = x - z[u];
                add_squared = d * d;
            } else {
                add_squared = x * x;
            }
            if constexpr (M != Missing::None) {
                const Mask ok = V::template present<M>(x, t.nodata);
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
        if constexpr (S != Statistic::Tri) sum += x;
        if constexpr (S == Statistic::Dev) squares += x * x;
        if constexpr (S == Statistic::Tri) squares += (x - z) * (x - z);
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
    switch (core::vector_isa()) {
        case core::VectorIsa::Avx512: return row_avx512<S>;
        case core::VectorIsa::Avx2: return row_avx2<S>;
        case core::VectorIsa::Baseline: break;
    }
    return row_baseline<S>;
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

core::Raster<double> window_statistic(const core::Raster<double>& dem, std::uint64_t radius, RowFn row) {
    const std::size_t rows = dem.rows(), cols = dem.cols();
    const core::SquareInterior inside = core::square_interior(rows, cols, radius);
    if (inside.empty()) {
        auto result = dem.with_same_meta(core::Buffer<double>(rows * cols, kNaN));
        result.set_nodata(kNaN);
        return result;
    }
    // From here radius < rows and radius < cols.
    const auto reach = static_cast<std::ptrdiff_t>(radius);
    const Missing missing = dem.nodata() ? Missing::NaNOrNodata : Missing::NaN;
    const double nodata = dem.nodata().value_or(0.0);
    const std::vector<std::size_t> incomplete = incomplete_rows_through(dem);
    auto data = core::parallel_rows<double>(rows, cols, kNaN, [&](std::size_t r, std::span<double> out) {
        if (!inside.rows.contains(r)) return;
        const std::size_t first = r - radius, last = r + radius;
        const bool complete = incomplete[last] == (first ? incomplete[first - 1] : 0);
        const RowTask task{dem.row(r), static_cast<std::ptrdiff_t>(cols), reach, inside.cols, nodata, out.data()};
        row(task, complete ? Missing::None : missing);
    });
    auto result = dem.with_same_meta(std::move(data));
    result.set_nodata(kNaN);
    return result;
}

}  // namespace

core::Raster<double> tpi(const core::Raster<double>& dem, std::uint64_t radius) {
    return window_statistic(dem, radius, row_for_this_processor<Statistic::Tpi>());
}

core::Raster<double> tri(const core::Raster<double>& dem, std::uint64_t radius) {
    return window_statistic(dem, radius, row_for_this_processor<Statistic::Tri>());
}

core::Raster<double> dev(const core::Raster<double>& dem, std::uint64_t radius) {
    return window_statistic(dem, radius, row_for_this_processor<Statistic::Dev>());
}

}  // namespace velmora::terrain
