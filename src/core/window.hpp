// The 3x3 window of the terrain derivatives and the rules shared by every
// algorithm built on it. Letters name the cells around the centre e:
//
//     a b c      row above (north)
//     d e f
//     g h i      row below (south)
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "core/parallel.hpp"
#include "core/vectorize.hpp"
#include "core/raster.hpp"

namespace velmora::core {

struct Window3 {
    double a, b, c, d, e, f, g, h, i;
};

// The window centred on column `col` of the row `mid`, with `up` and `down`
// the rows above and below.
inline Window3 window_at(const double* up, const double* mid, const double* down, std::size_t col) noexcept {
    return {up[col - 1], up[col], up[col + 1], mid[col - 1], mid[col], mid[col + 1],
            down[col - 1], down[col], down[col + 1]};
}

// One interior row with the rows above and below it, and its output row: what
// a vectorised kernel over the row's 3x3 windows reads and writes (columns
// 1 .. cols - 2).
struct RowOfWindows3 {
    const double* up;
    const double* mid;
    const double* down;
    std::size_t cols;
    double* out;
};

inline bool any_neighbour_nan(const Window3& w) noexcept {
    return std::isnan(w.a) || std::isnan(w.b) || std::isnan(w.c) || std::isnan(w.d) || std::isnan(w.f) ||
           std::isnan(w.g) || std::isnan(w.h) || std::isnan(w.i);
}

// Unscaled Horn sums, in this exact order of operations (it fixes the last
// bits): east column minus west column, and south row minus north row.
inline double horn_gx(const Window3& w) noexcept { return (w.i + (w.c + 2.0 * w.f)) - (w.g + (w.a + 2.0 * w.d)); }
inline double horn_gy(const Window3& w) noexcept { return (w.i + (w.g + 2.0 * w.h)) - (w.c + (w.a + 2.0 * w.b)); }

// The offsets d along one axis of a square window of `radius` around index
// `at` for which at + d lies in [first, last] (requires first <= last), as the
// inclusive range [lo, hi], empty when lo > hi. Any radius is accepted: the
// range never extends past what the axis can reach, so work and memory follow
// the grid, not the radius. Axis lengths of a raster fit in std::ptrdiff_t.
struct OffsetRange {
    std::ptrdiff_t lo, hi;
};

inline OffsetRange clip_offsets(std::uint64_t radius, std::size_t at, std::size_t first, std::size_t last) noexcept {
    const auto at_s = static_cast<std::ptrdiff_t>(at);
    std::ptrdiff_t lo = static_cast<std::ptrdiff_t>(first) - at_s;
    std::ptrdiff_t hi = static_cast<std::ptrdiff_t>(last) - at_s;
    if (lo < 0 && static_cast<std::uint64_t>(-lo) > radius) lo = -static_cast<std::ptrdiff_t>(radius);
    if (hi > 0 && static_cast<std::uint64_t>(hi) > radius) hi = static_cast<std::ptrdiff_t>(radius);
    return {lo, hi};
}

// Calls visit(col, window) for every interior cell of row r whose centre is
// present (not missing by the raster's nodata rule) and whose eight
// neighbours are not NaN, in increasing column order. Border rows and rasters
// narrower than three cells have no such cell.
template <class Visit>
void for_each_window(const Raster<double>& dem, std::size_t r, Visit&& visit) {
    const std::size_t rows = dem.rows(), cols = dem.cols();
    if (r == 0 || r + 1 >= rows || cols < 3) return;
    const double* up = dem.row(r - 1);
    const double* mid = dem.row(r);
    const double* down = dem.row(r + 1);
    for (std::size_t col = 1; col + 1 < cols; ++col) {
        const Window3 w = window_at(up, mid, down, col);
        if (dem.is_nodata(w.e) || any_neighbour_nan(w)) continue;
        visit(col, w);
    }
}

// A raster of the DEM's shape and metadata whose rows kernel(r, row) computes
// in parallel, every row starting as `fill`, which is also the output's
// nodata value. Kernels that work in stages over a whole row (elementwise
// transcendental functions) use this form.
template <class RowKernel>
Raster<double> map_rows(const Raster<double>& dem, double fill, RowKernel&& kernel) {
    auto data = parallel_rows<double>(dem.rows(), dem.cols(), fill, kernel);
    auto result = dem.with_same_meta(std::move(data));
    result.set_nodata(fill);
    return result;
}

// cell(window) at every cell for_each_window visits; `fill` everywhere else.
template <class CellFn>
Raster<double> map_window3(const Raster<double>& dem, double fill, CellFn&& cell) {
    return map_rows(dem, fill, [&](std::size_t r, std::span<double> out) {
        for_each_window(dem, r, [&](std::size_t col, const Window3& w) { out[col] = cell(w); });
    });
}

// The same for cell functions cheap enough to run on every interior window,
// missing ones included (their value is then discarded), and free of
// anything undefined on NaN or infinite cells: each row is one loop over its
// columns without branches, compiled for each instruction set, so that the
// cells of a row are computed side by side. Each lane does exactly the
// scalar operations, so every set gives the same bits as map_window3.
template <class CellFn>
[[gnu::always_inline]] inline void window_row(const RowOfWindows3& row, const CellFn& cell, double nodata,
                                              double fill) {
    const double* __restrict up = row.up;
    const double* __restrict mid = row.mid;
    const double* __restrict down = row.down;
    double* __restrict out = row.out;
    const std::size_t end = row.cols - 1;
#pragma omp simd
    for (std::size_t col = 1; col < end; ++col) {
        const Window3 w = window_at(up, mid, down, col);
        const double value = cell(w);
        const bool missing = (w.a != w.a) | (w.b != w.b) | (w.c != w.c) | (w.d != w.d) | (w.e != w.e) |
                             (w.f != w.f) | (w.g != w.g) | (w.h != w.h) | (w.i != w.i) |
                             (std::abs(w.e - nodata) < kNodataTolerance);
        out[col] = missing ? fill : value;
    }
}

template <class CellFn>
VELMORA_TARGET_AVX512 void window_row_avx512(const RowOfWindows3& row, const CellFn& cell, double nodata,
                                             double fill) {
    window_row(row, cell, nodata, fill);
}
template <class CellFn>
VELMORA_TARGET_AVX2 void window_row_avx2(const RowOfWindows3& row, const CellFn& cell, double nodata, double fill) {
    window_row(row, cell, nodata, fill);
}
template <class CellFn>
void window_row_baseline(const RowOfWindows3& row, const CellFn& cell, double nodata, double fill) {
    window_row(row, cell, nodata, fill);
}

// Row r of map_window3_side_by_side into `out` (already holding `fill`), for
// kernels that go on working on the row.
template <class CellFn>
class WindowsSideBySide {
public:
    WindowsSideBySide(const Raster<double>& dem, double fill, const CellFn& cell)
        : dem_(dem), fill_(fill), cell_(cell),
          nodata_(dem.nodata().value_or(std::numeric_limits<double>::quiet_NaN())),
          kernel_(pick_variant(window_row_avx512<CellFn>, window_row_avx2<CellFn>, window_row_baseline<CellFn>)) {}

    void operator()(std::size_t r, std::span<double> out) const {
        if (r == 0 || r + 1 >= dem_.rows() || dem_.cols() < 3) return;
        kernel_({dem_.row(r - 1), dem_.row(r), dem_.row(r + 1), dem_.cols(), out.data()}, cell_, nodata_, fill_);
    }

private:
    const Raster<double>& dem_;
    double fill_;
    const CellFn& cell_;
    double nodata_;
    void (*kernel_)(const RowOfWindows3&, const CellFn&, double, double);
};

template <class CellFn>
Raster<double> map_window3_side_by_side(const Raster<double>& dem, double fill, const CellFn& cell) {
    const WindowsSideBySide<CellFn> windows(dem, fill, cell);
    return map_rows(dem, fill, windows);
}

}  // namespace velmora::core
