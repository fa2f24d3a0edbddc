#include "algorithms/morphology/morphology.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "core/square_window.hpp"
#include "core/vectorize.hpp"

namespace velmora::morphology {

namespace {

using core::Buffer;
using core::kNaN;
using core::Raster;

// The smaller (Max: larger) of a and b, or NaN when either is NaN. The
// operation is associative and commutative, so running extremes may group
// the cells of a window in any order and still give the window's extreme
// (up to the sign of a zero result), NaN as soon as one cell is NaN.
template <bool Max>
[[gnu::always_inline]] inline double extreme(double a, double b) {
    const double m = Max ? (b > a ? b : a) : (b < a ? b : a);
    return std::isunordered(a, b) ? kNaN : m;
}

// acc[i] = extreme(acc[i], x[i]).
template <bool Max>
[[gnu::always_inline]] inline void fold_row(double* __restrict acc, const double* __restrict x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) acc[i] = extreme<Max>(acc[i], x[i]);
}

// out[i] = extreme(a[i], b[i]).
template <bool Max>
[[gnu::always_inline]] inline void pair_row(double* __restrict out, const double* __restrict a,
                                            const double* __restrict b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = extreme<Max>(a[i], b[i]);
}

template <bool Max>
struct Kernels {
    void (*fold)(double*, const double*, std::size_t) = core::IsaVariants<&fold_row<Max>>::pick();
    void (*pair)(double*, const double*, const double*, std::size_t) = core::IsaVariants<&pair_row<Max>>::pick();
};

// Up to this half-width a window's extreme along a line is taken directly
// (2h vectorised steps per cell); above it with the van Herk / Gil-Werman
// method, whose cost per cell does not grow with h.
constexpr std::uint64_t kDirectRowsUpTo = 6;
constexpr std::uint64_t kDirectColumnsUpTo = 2;

// Column strip and row chunk of the vertical van Herk pass: its prefix and
// suffix rows stay in cache.
constexpr std::size_t kStrip = 256;

struct PrefixTag {};
struct SuffixTag {};

// The extremes over the windows [c - h, c + h] of one row of n cells, for
// c = h ... n - h - 1, into out[0 .. n - 2h). Requires 2h < n.
template <bool Max>
void row_extremes(const double* x, std::size_t n, std::size_t h, double* out, const Kernels<Max>& k) {
    const std::size_t width = n - 2 * h;
    if (h <= kDirectRowsUpTo) {
        k.pair(out, x, x + 1, width);
        for (std::size_t j = 2; j <= 2 * h; ++j) k.fold(out, x + j, width);
        return;
    }
    // Prefix extremes from the start of each block of 2h + 1 cells, suffix
    // extremes to its end: a window [c - h, c + h] spans at most two blocks,
    // and is the suffix of the first joined with the prefix of the second.
    const std::size_t block = 2 * h + 1;
    const auto prefix = core::thread_scratch<PrefixTag, double>(n);
    const auto suffix = core::thread_scratch<SuffixTag, double>(n);
    for (std::size_t b = 0; b < n; b += block) {
        const std::size_t end = std::min(n, b + block);
        prefix[b] = x[b];
        for (std::size_t i = b + 1; i < end; ++i) prefix[i] = extreme<Max>(prefix[i - 1], x[i]);
        suffix[end - 1] = x[end - 1];
        for (std::size_t i = end - 1; i > b; --i) suffix[i - 1] = extreme<Max>(suffix[i], x[i - 1]);
    }
    k.pair(out, suffix.data(), prefix.data() + 2 * h, width);
}

// Erosion (Max: dilation) by the square of half-width h, separable: the
// extremes along rows, then along columns of those. `src` holds the cells
// with every missing one as NaN; interior rows and columns of `out` are
// written.
template <bool Max>
void square_extremes(const double* src, std::size_t rows, std::size_t cols, std::size_t h, double* out) {
    const Kernels<Max> k;
    const std::size_t width = cols - 2 * h;
    // Along rows: line[r][c - h] is the extreme of row r over [c - h, c + h].
    Buffer<double> line(rows * width);
    core::parallel_for(rows, core::row_grain(cols),
                       [&](std::size_t r) { row_extremes<Max>(src + r * cols, cols, h, line.data() + r * width, k); });

    const std::size_t out_rows = rows - 2 * h;
    const auto line_row = [&](std::size_t r) { return line.data() + r * width; };
    const auto out_row = [&](std::size_t r) { return out + r * cols + h; };
    if (h <= kDirectColumnsUpTo) {
        core::parallel_for(out_rows, core::row_grain(cols), [&](std::size_t i) {
            double* o = out_row(i + h);
            k.pair(o, line_row(i), line_row(i + 1), width);
            for (std::size_t j = 2; j <= 2 * h; ++j) k.fold(o, line_row(i + j), width);
        });
        return;
    }
    // Along columns, van Herk / Gil-Werman on whole row segments: chunks of
    // output rows, each needing 2h more rows of `line`, in column strips.
    const std::size_t block = 2 * h + 1;
    const std::size_t chunk = std::max<std::size_t>(2 * block, 64);
    const std::size_t strips = (width + kStrip - 1) / kStrip;
    const std::size_t chunks = (out_rows + chunk - 1) / chunk;
    core::parallel_for(chunks * strips, 1, [&](std::size_t task) {
        const std::size_t first = (task / strips) * chunk;  // output row i stands for row i + h
        const std::size_t count = std::min(chunk, out_rows - first);
        const std::size_t c0 = (task % strips) * kStrip;
        const std::size_t w = std::min(kStrip, width - c0);
        const std::size_t span = count + 2 * h;  // rows first ... first + span - 1 of `line`
        const auto prefix = core::thread_scratch<PrefixTag, double>(span * kStrip);
        const auto suffix = core::thread_scratch<SuffixTag, double>(span * kStrip);
        const auto at = [&](std::span<double> s, std::size_t i) { return s.data() + i * kStrip; };
        for (std::size_t b = 0; b < span; b += block) {
            const std::size_t end = std::min(span, b + block);
            std::copy_n(line_row(first + b) + c0, w, at(prefix, b));
            for (std::size_t i = b + 1; i < end; ++i) k.pair(at(prefix, i), at(prefix, i - 1), line_row(first + i) + c0, w);
            std::copy_n(line_row(first + end - 1) + c0, w, at(suffix, end - 1));
            for (std::size_t i = end - 1; i > b; --i)
                k.pair(at(suffix, i - 1), at(suffix, i), line_row(first + i - 1) + c0, w);
        }
        for (std::size_t t = 0; t < count; ++t) k.pair(out_row(first + t + h) + c0, at(suffix, t), at(prefix, t + 2 * h), w);
    });
}

// Any element, offset by offset: each output row folds the input row
// segments the offsets point at.
template <bool Max>
void offset_extremes(const double* src, std::size_t rows, std::size_t cols, std::size_t h,
                     const std::vector<core::Offset>& offsets, double* out) {
    const Kernels<Max> k;
    const std::size_t width = cols - 2 * h;
    const bool has_centre = std::find(offsets.begin(), offsets.end(), core::Offset{0, 0}) != offsets.end();
    constexpr double kEmpty = Max ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    core::parallel_for(rows - 2 * h, core::row_grain(cols), [&](std::size_t i) {
        const std::size_t r = i + h;
        double* o = out + r * cols + h;
        const auto segment = [&](const core::Offset& d) {
            return src + (r + static_cast<std::size_t>(d.dr)) * cols + h + static_cast<std::size_t>(d.dc);
        };
        if (offsets.empty()) {
            std::fill_n(o, width, kEmpty);
        } else {
            std::copy_n(segment(offsets[0]), width, o);
            for (std::size_t j = 1; j < offsets.size(); ++j) k.fold(o, segment(offsets[j]), width);
        }
        if (!has_centre) {
            const double* centre = src + r * cols + h;
            for (std::size_t c = 0; c < width; ++c)
                if (std::isnan(centre[c])) o[c] = kNaN;
        }
    });
}

// The all-NaN result of the input's shape and metadata, nodata NaN.
Raster<double> all_nan_like(const Raster<double>& raster) {
    Buffer<double> data(raster.size());
    core::parallel_ranges(data.size(), 1 << 16, [&](std::size_t b, std::size_t e) {
        std::fill(data.begin() + static_cast<std::ptrdiff_t>(b), data.begin() + static_cast<std::ptrdiff_t>(e), kNaN);
    });
    auto out = raster.with_same_meta(std::move(data));
    out.set_nodata(kNaN);
    return out;
}

template <bool Max>
RasterResult extremes(const Raster<double>& raster, const StructuringElement& element) {
    if (auto error = StructuringElement::validate(element)) return std::unexpected(std::move(*error));
    const std::uint64_t h = element.half_width();
    const std::size_t rows = raster.rows(), cols = raster.cols();
    // Where 2h + 1 exceeds the rows or the columns, no cell has a window on
    // the grid: the answer is known without looking at an offset. Past this
    // test h < rows and h < cols, which bounds everything below by the grid.
    if (core::square_interior(rows, cols, h).empty()) return all_nan_like(raster);
    const auto hw = static_cast<std::size_t>(h);

    // Missing cells by the nodata rule become NaN, the one marker the
    // kernels know.
    Buffer<double> substituted;
    const double* src = raster.data().data();
    if (raster.nodata()) {
        substituted.resize(raster.size());
        core::parallel_ranges(raster.size(), 1 << 16, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) substituted[i] = raster.is_nodata(src[i]) ? kNaN : src[i];
        });
        src = substituted.data();
    }

    Buffer<double> data(raster.size());
    double* out = data.data();
    // The band of h cells at the edge has no window on the grid.
    core::parallel_for(rows, core::row_grain(cols), [&](std::size_t r) {
        double* row = out + r * cols;
        if (r < hw || r >= rows - hw) {
            std::fill_n(row, cols, kNaN);
        } else {
            std::fill_n(row, hw, kNaN);
            std::fill_n(row + cols - hw, hw, kNaN);
        }
    });
    if (element.kind() == StructuringElement::Kind::Square)
        square_extremes<Max>(src, rows, cols, hw, out);
    else
        offset_extremes<Max>(src, rows, cols, hw, StructuringElement::offsets(element, h, h), out);

    auto result = raster.with_same_meta(std::move(data));
    result.set_nodata(kNaN);
    return result;
}

// a - b cell by cell, into a's buffer; NaN where either is NaN.
Raster<double> difference(Raster<double> a, const Raster<double>& b) {
    auto cells = a.mutable_data();
    const auto other = b.data();
    core::parallel_ranges(cells.size(), 1 << 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) cells[i] = cells[i] - other[i];
    });
    return a;
}

}  // namespace

RasterResult erode(const Raster<double>& raster, const StructuringElement& element) {
    return extremes<false>(raster, element);
}

RasterResult dilate(const Raster<double>& raster, const StructuringElement& element) {
    return extremes<true>(raster, element);
}

RasterResult opening(const Raster<double>& raster, const StructuringElement& element) {
    auto eroded = erode(raster, element);
    if (!eroded) return eroded;
    return dilate(*eroded, element);
}

RasterResult closing(const Raster<double>& raster, const StructuringElement& element) {
    auto dilated = dilate(raster, element);
    if (!dilated) return dilated;
    return erode(*dilated, element);
}

RasterResult gradient(const Raster<double>& raster, const StructuringElement& element) {
    auto dilated = dilate(raster, element);
    if (!dilated) return dilated;
    auto eroded = erode(raster, element);
    if (!eroded) return eroded;
    return difference(std::move(*dilated), *eroded);
}

RasterResult top_hat(const Raster<double>& raster, const StructuringElement& element) {
    auto opened = opening(raster, element);
    if (!opened) return opened;
    // x - opening(x): the opening is NaN wherever x is missing.
    auto x = raster.with_same_meta(Buffer<double>(raster.data().begin(), raster.data().end()));
    x.set_nodata(kNaN);
    return difference(std::move(x), *opened);
}

RasterResult black_hat(const Raster<double>& raster, const StructuringElement& element) {
    auto closed = closing(raster, element);
    if (!closed) return closed;
    return difference(std::move(*closed), raster);
}

}  // namespace velmora::morphology
