#include "core/sliding_extremes.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

#include "core/buffer.hpp"
#include "core/parallel.hpp"

namespace velmora::core {

namespace {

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
void row_extremes(const double* x, std::size_t n, std::size_t h, double* out, const ExtremeKernels<Max>& k) {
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

}  // namespace

template <bool Max>
void square_extremes(const double* src, std::size_t rows, std::size_t cols, std::size_t h, double* out) {
    const ExtremeKernels<Max> k;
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

template void square_extremes<false>(const double*, std::size_t, std::size_t, std::size_t, double*);
template void square_extremes<true>(const double*, std::size_t, std::size_t, std::size_t, double*);

}  // namespace velmora::core
