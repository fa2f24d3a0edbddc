#include "algorithms/terrain/position.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include "core/parallel.hpp"
#include "core/square_window.hpp"
#include "core/vectorize.hpp"

namespace velmora::terrain {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kFlatVariance = 1e-20;

enum class Statistic { Tpi, Tri, Dev };

// One row of centres whose windows lie wholly on the grid.
struct RowTask {
    const double* row;        // first cell of the centre row
    std::ptrdiff_t stride;    // cells per grid row
    std::ptrdiff_t radius;
    core::IndexRange columns;
    double nodata;            // compared only when the raster has one
    double* out;              // the output row
};

template <bool HasNodata>
inline bool is_missing(double v, double nodata) {
    return std::isnan(v) || (HasNodata && std::abs(v - nodata) < core::kNodataTolerance);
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

// The windows of W neighbouring centres, summed side by side: every lane
// visits its own window in the fixed order and adds exactly what a lone cell
// would, a missing neighbour adding +0.0 (a sum that starts at +0.0 never
// becomes -0.0, so adding +0.0 leaves it unchanged). The compiler turns the
// lane loops into vector instructions.
template <Statistic S, bool HasNodata, std::size_t W>
[[gnu::always_inline]] inline void window_lanes(const RowTask& t, std::size_t c0) {
    const double* centre = t.row + c0;
    double n[W] = {}, sum[W] = {}, squares[W] = {}, z[W];
    for (std::size_t k = 0; k < W; ++k) z[k] = centre[k];
    core::for_each_square_offset(t.radius, false, [&](std::ptrdiff_t dr, std::ptrdiff_t dc) {
        const double* v = centre + dr * t.stride + dc;
        for (std::size_t k = 0; k < W; ++k) {
            const double x = v[k];
            const bool present = !is_missing<HasNodata>(x, t.nodata);
            n[k] += present ? 1.0 : 0.0;
            if constexpr (S == Statistic::Tpi || S == Statistic::Dev) sum[k] += present ? x : 0.0;
            if constexpr (S == Statistic::Dev) squares[k] += present ? x * x : 0.0;
            if constexpr (S == Statistic::Tri) {
                const double d = x - z[k];
                squares[k] += present ? d * d : 0.0;
            }
        }
    });
    for (std::size_t k = 0; k < W; ++k)
        t.out[c0 + k] = is_missing<HasNodata>(z[k], t.nodata) ? kNaN : finish<S>(z[k], n[k], sum[k], squares[k]);
}

template <Statistic S, bool HasNodata>
[[gnu::always_inline]] inline void row_of(const RowTask& t) {
    constexpr std::size_t kLanes = 16;
    std::size_t c = t.columns.begin;
    for (; c + kLanes <= t.columns.end; c += kLanes) window_lanes<S, HasNodata, kLanes>(t, c);
    for (; c < t.columns.end; ++c) window_lanes<S, HasNodata, 1>(t, c);
}

template <Statistic S>
[[gnu::always_inline]] inline void row_kernel(const RowTask& t, bool has_nodata) {
    if (has_nodata)
        row_of<S, true>(t);
    else
        row_of<S, false>(t);
}

VELMORA_KERNEL_CLONES void tpi_row(const RowTask& t, bool has_nodata) { row_kernel<Statistic::Tpi>(t, has_nodata); }
VELMORA_KERNEL_CLONES void tri_row(const RowTask& t, bool has_nodata) { row_kernel<Statistic::Tri>(t, has_nodata); }
VELMORA_KERNEL_CLONES void dev_row(const RowTask& t, bool has_nodata) { row_kernel<Statistic::Dev>(t, has_nodata); }

core::Raster<double> window_statistic(const core::Raster<double>& dem, std::uint64_t radius,
                                      void (*row)(const RowTask&, bool)) {
    const std::size_t rows = dem.rows(), cols = dem.cols();
    const core::SquareInterior inside = core::square_interior(rows, cols, radius);
    const bool has_nodata = dem.nodata().has_value();
    const double nodata = dem.nodata().value_or(0.0);
    auto data = core::parallel_rows<double>(rows, cols, kNaN, [&](std::size_t r, std::span<double> out) {
        if (inside.empty() || !inside.rows.contains(r)) return;
        // Fits: square_interior() found radius < rows and radius < cols.
        const RowTask task{dem.row(r),   static_cast<std::ptrdiff_t>(cols), static_cast<std::ptrdiff_t>(radius),
                           inside.cols, nodata,                            out.data()};
        row(task, has_nodata);
    });
    auto result = dem.with_same_meta(std::move(data));
    result.set_nodata(kNaN);
    return result;
}

}  // namespace

core::Raster<double> tpi(const core::Raster<double>& dem, std::uint64_t radius) {
    return window_statistic(dem, radius, tpi_row);
}

core::Raster<double> tri(const core::Raster<double>& dem, std::uint64_t radius) {
    return window_statistic(dem, radius, tri_row);
}

core::Raster<double> dev(const core::Raster<double>& dem, std::uint64_t radius) {
    return window_statistic(dem, radius, dev_row);
}

}  // namespace velmora::terrain
