#include "algorithms/morphology/morphology.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "core/sliding_extremes.hpp"
#include "core/square_window.hpp"
#include "core/vectorize.hpp"

namespace velmora::morphology {

namespace {

using core::Buffer;
using core::kNaN;
using core::Raster;

// Any element, offset by offset: each output row folds the input row
// segments the offsets point at.
template <bool Max>
void offset_extremes(const double* src, std::size_t rows, std::size_t cols, std::size_t h,
                     const std::vector<core::Offset>& offsets, double* out) {
    const core::ExtremeKernels<Max> k;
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
        core::square_extremes<Max>(src, rows, cols, hw, out);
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
