#include "algorithms/texture/glcm.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <utility>

#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "core/window.hpp"

namespace velmora::texture {

namespace {

using core::kNaN;

// Level counts up to this take the dense matrix with a bit set of its
// non-zero entries (the Python functions use 32); larger ones a sorted list
// of the window's pairs, which does not grow with n_levels^2.
constexpr std::size_t kDenseLevels = 64;

// Finite min and max of the raster, or nothing when min < max does not hold.
std::optional<std::pair<double, double>> value_range(const core::Raster<double>& data) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const double v : data.data()) {
        if (!std::isfinite(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    if (!(lo < hi)) return std::nullopt;
    return std::pair{lo, hi};
}

// Every cell's grey level, `missing` for NaN and infinities. A quotient is
// NaN only where v - min overflows to infinity (then so does max - min): such
// a value lies at the top of the range and takes the top level.
template <class Level>
core::Buffer<Level> quantise(const core::Raster<double>& data, double lo, double hi, std::uint64_t n_levels,
                             Level missing) {
    core::Buffer<Level> levels(data.size());
    const double span = hi - lo;
    const double steps = static_cast<double>(n_levels - 1);
    const std::uint64_t top = n_levels - 1;
    const double* in = data.data().data();
    core::parallel_ranges(data.size(), std::size_t{1} << 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            const double v = in[k];
            levels[k] = std::isfinite(v) ? static_cast<Level>(core::round_to_index((v - lo) / span * steps, top)
                                                                  .value_or(top))
                                         : missing;
        }
    });
    return levels;
}

// i - j as a double, exact before the one rounding.
inline double level_difference(std::uint64_t i, std::uint64_t j) noexcept {
    return i >= j ? static_cast<double>(i - j) : -static_cast<double>(j - i);
}

// The feature of the matrix whose non-zero entries for_each(fn) passes as
// fn(i, j, count) in (i, j) order; `total` is the sum of all counts. Zero
// entries add exact zeros to every sum, so leaving them out changes no bit.
template <class ForEach>
double feature(GlcmTexture texture, double total, ForEach&& for_each) {
    double acc = 0.0;
    switch (texture) {
        case GlcmTexture::Energy:
            for_each([&](std::uint64_t, std::uint64_t, std::uint64_t n) {
                const double p = static_cast<double>(n) / total;
                acc += p * p;
            });
            return acc;
        case GlcmTexture::Contrast:
            for_each([&](std::uint64_t i, std::uint64_t j, std::uint64_t n) {
                const double p = static_cast<double>(n) / total;
                const double d = level_difference(i, j);
                acc += (d * d) * p;
            });
            return acc;
        case GlcmTexture::Homogeneity:
            for_each([&](std::uint64_t i, std::uint64_t j, std::uint64_t n) {
                const double p = static_cast<double>(n) / total;
                acc += p / (1.0 + std::abs(level_difference(i, j)));
            });
            return acc;
        case GlcmTexture::Dissimilarity:
            for_each([&](std::uint64_t i, std::uint64_t j, std::uint64_t n) {
                const double p = static_cast<double>(n) / total;
                acc += std::abs(level_difference(i, j)) * p;
            });
            return acc;
        case GlcmTexture::Entropy:
            for_each([&](std::uint64_t, std::uint64_t, std::uint64_t n) {
                const double p = static_cast<double>(n) / total;
                acc += p * std::log(p);
            });
            return -acc;
        case GlcmTexture::Correlation: {
            double mu_i = 0.0, mu_j = 0.0;
            for_each([&](std::uint64_t i, std::uint64_t j, std::uint64_t n) {
                const double p = static_cast<double>(n) / total;
                mu_i += static_cast<double>(i) * p;
                mu_j += static_cast<double>(j) * p;
            });
            double var_i = 0.0, var_j = 0.0;
            for_each([&](std::uint64_t i, std::uint64_t j, std::uint64_t n) {
                const double p = static_cast<double>(n) / total;
                const double di = static_cast<double>(i) - mu_i, dj = static_cast<double>(j) - mu_j;
                var_i += (di * di) * p;
                var_j += (dj * dj) * p;
            });
            const double sigma_i = std::sqrt(var_i), sigma_j = std::sqrt(var_j);
            if (sigma_i < 1e-15 || sigma_j < 1e-15) return 0.0;
            for_each([&](std::uint64_t i, std::uint64_t j, std::uint64_t n) {
                const double p = static_cast<double>(n) / total;
                acc += ((static_cast<double>(i) - mu_i) * (static_cast<double>(j) - mu_j)) * p;
            });
            return acc / (sigma_j * sigma_i);
        }
    }
    return kNaN;
}

// An inclusive index range, empty when lo > hi.
struct Span {
    std::size_t lo = 1, hi = 0;
    bool empty() const noexcept { return lo > hi; }
};

// The indices within `radius` of `at` on an axis of n cells, intersected
// with `allowed`. Safe for every radius.
inline Span window_span(std::size_t at, std::uint64_t radius, std::size_t n, Span allowed) noexcept {
    Span s;
    s.lo = at > radius ? at - static_cast<std::size_t>(radius) : 0;
    s.hi = n - 1 - at > radius ? at + static_cast<std::size_t>(radius) : n - 1;
    s.lo = std::max(s.lo, allowed.lo);
    s.hi = std::min(s.hi, allowed.hi);
    return s;
}

// One pair offset: the partner of (r, c) is (r - up, c + right) with up in
// {0, d} and right in {+d, 0, -d}. `rows` and `cols` are the window cells
// whose partner lies on the grid (empty when d reaches past the grid).
struct PairOffset {
    std::size_t up;
    std::ptrdiff_t right;
    Span rows, cols;
};

// The four offsets 0, 45, 90 and 135 degrees for a rows x cols grid.
std::array<PairOffset, 4> pair_offsets(std::size_t rows, std::size_t cols, std::uint64_t d) {
    const bool fits_rows = d < rows, fits_cols = d < cols;
    const auto dd = static_cast<std::size_t>(fits_rows || fits_cols ? d : 0);
    const Span all_rows{0, rows - 1}, all_cols{0, cols - 1};
    const Span none{};
    const Span below_top = fits_rows ? Span{dd, rows - 1} : none;           // r - d on the grid
    const Span left_of_end = fits_cols ? Span{0, cols - 1 - dd} : none;     // c + d on the grid
    const Span right_of_start = fits_cols ? Span{dd, cols - 1} : none;      // c - d on the grid
    const auto sd = static_cast<std::ptrdiff_t>(fits_cols ? dd : 0);
    return {{{0, sd, all_rows, left_of_end},
             {dd, sd, below_top, left_of_end},
             {dd, 0, below_top, all_cols},
             {dd, -sd, below_top, right_of_start}}};
}

struct DenseScratch;
struct SparseScratch;

// Rows of the dense path: the matrix of one row's cells slides along the row,
// each step taking out the window column that leaves and adding the one that
// enters, so a cell costs two window columns per offset rather than the
// whole window. Counts are whole numbers, so the order they are made in
// changes nothing.
void dense_row(const std::uint8_t* levels, std::size_t rows, std::size_t cols, std::size_t r,
               const GlcmParams& params, const std::array<PairOffset, 4>& offsets, std::span<double> out) {
    const std::size_t n = params.n_levels;
    const std::size_t entries = n * n, words = (entries + 63) / 64;
    auto scratch = core::thread_scratch<DenseScratch, std::uint64_t>(entries + words);
    std::uint64_t* counts = scratch.data();
    std::uint64_t* mask = counts + entries;
    std::fill(scratch.begin(), scratch.end(), std::uint64_t{0});
    std::uint64_t total_count = 0;  // T: two for every pair

    constexpr std::uint8_t kMissing = 0xff;
    std::array<Span, 4> row_span, current;
    for (std::size_t o = 0; o < 4; ++o) row_span[o] = window_span(r, params.radius, rows, offsets[o].rows);

    auto column = [&](std::size_t o, std::size_t wc, auto&& touch) {
        const PairOffset& off = offsets[o];
        const std::size_t pc = wc + static_cast<std::size_t>(off.right);
        for (std::size_t wr = row_span[o].lo; wr <= row_span[o].hi; ++wr) {
            const std::uint8_t a = levels[wr * cols + wc], b = levels[(wr - off.up) * cols + pc];
            if (a == kMissing || b == kMissing) continue;
            touch(a * n + b);
            touch(b * n + a);
        }
    };
    auto add = [&](std::size_t k) {
        ++counts[k];
        mask[k >> 6] |= std::uint64_t{1} << (k & 63);
    };
    auto remove = [&](std::size_t k) {
        if (--counts[k] == 0) mask[k >> 6] &= ~(std::uint64_t{1} << (k & 63));
    };
    auto add_columns = [&](std::size_t o, std::size_t lo, std::size_t hi) {
        for (std::size_t wc = lo; wc <= hi; ++wc) column(o, wc, [&](std::size_t k) {
                add(k);
                ++total_count;
            });
    };
    auto remove_columns = [&](std::size_t o, std::size_t lo, std::size_t hi) {
        for (std::size_t wc = lo; wc <= hi; ++wc) column(o, wc, [&](std::size_t k) {
                remove(k);
                --total_count;
            });
    };

    for (std::size_t c = 0; c < cols; ++c) {
        core::stop_point_every<64>(c);
        for (std::size_t o = 0; o < 4; ++o) {
            if (row_span[o].empty()) continue;
            const Span next = window_span(c, params.radius, cols, offsets[o].cols);
            const Span prev = current[o];
            if (prev.empty()) {
                if (!next.empty()) add_columns(o, next.lo, next.hi);
            } else if (next.empty()) {
                remove_columns(o, prev.lo, prev.hi);
            } else {
                // Both ends only move right along a row.
                if (prev.lo < next.lo) remove_columns(o, prev.lo, std::min(prev.hi, next.lo - 1));
                add_columns(o, std::max(next.lo, prev.hi + 1), next.hi);
            }
            current[o] = next;
        }
        if (total_count == 0) continue;
        const double total = static_cast<double>(total_count);
        out[c] = feature(params.texture, total, [&](auto&& fn) {
            for (std::size_t w = 0; w < words; ++w) {
                for (std::uint64_t bits = mask[w]; bits; bits &= bits - 1) {
                    const std::size_t k = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
                    fn(k / n, k % n, counts[k]);
                }
            }
        });
    }
}

// Rows of the general path: every cell's pairs, both ways round, sorted into
// (i, j) order, equal pairs making one entry.
void sparse_row(const std::uint64_t* levels, std::size_t rows, std::size_t cols, std::size_t r,
                const GlcmParams& params, const std::array<PairOffset, 4>& offsets, std::span<double> out) {
    constexpr std::uint64_t kMissing = UINT64_MAX;
    using Pair = std::pair<std::uint64_t, std::uint64_t>;
    std::array<Span, 4> row_span;
    for (std::size_t o = 0; o < 4; ++o) row_span[o] = window_span(r, params.radius, rows, offsets[o].rows);
    for (std::size_t c = 0; c < cols; ++c) {
        core::stop_point_every<16>(c);
        std::array<Span, 4> col_span;
        std::size_t capacity = 0;
        for (std::size_t o = 0; o < 4; ++o) {
            col_span[o] = window_span(c, params.radius, cols, offsets[o].cols);
            if (row_span[o].empty() || col_span[o].empty()) continue;
            const auto cells = core::checked_mul(row_span[o].hi - row_span[o].lo + 1, col_span[o].hi - col_span[o].lo + 1);
            const auto both = cells ? core::checked_mul(*cells, 2) : std::nullopt;
            if (!both || __builtin_add_overflow(capacity, *both, &capacity)) throw std::bad_alloc();
        }
        if (capacity == 0) continue;
        auto list = core::thread_scratch<SparseScratch, Pair>(capacity);
        std::size_t used = 0;
        for (std::size_t o = 0; o < 4; ++o) {
            if (row_span[o].empty() || col_span[o].empty()) continue;
            const PairOffset& off = offsets[o];
            for (std::size_t wr = row_span[o].lo; wr <= row_span[o].hi; ++wr) {
                const std::size_t win = wr * cols, partner = (wr - off.up) * cols + static_cast<std::size_t>(off.right);
                for (std::size_t wc = col_span[o].lo; wc <= col_span[o].hi; ++wc) {
                    const std::uint64_t a = levels[win + wc], b = levels[partner + wc];
                    if (a == kMissing || b == kMissing) continue;
                    list[used++] = {a, b};
                    list[used++] = {b, a};
                }
            }
        }
        if (used == 0) continue;
        std::sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(used));
        out[c] = feature(params.texture, static_cast<double>(used), [&](auto&& fn) {
            for (std::size_t k = 0; k < used;) {
                std::size_t e = k + 1;
                while (e < used && list[e] == list[k]) ++e;
                fn(list[k].first, list[k].second, e - k);
                k = e;
            }
        });
    }
}

}  // namespace

core::Result<core::Raster<double>> haralick_glcm(const core::Raster<double>& data, const GlcmParams& params) {
    if (params.radius == 0) return std::unexpected(core::Error::algorithm("GLCM radius must be > 0"));
    if (params.n_levels < 2) return std::unexpected(core::Error::algorithm("GLCM n_levels must be >= 2"));
    const auto range = value_range(data);
    if (!range) return std::unexpected(core::Error::algorithm("Raster has no value range for GLCM"));

    const std::size_t rows = data.rows(), cols = data.cols();
    const auto offsets = pair_offsets(rows, cols, params.distance);
    if (params.n_levels <= kDenseLevels) {
        const auto levels = quantise<std::uint8_t>(data, range->first, range->second, params.n_levels, 0xff);
        return core::map_rows(data, kNaN, [&](std::size_t r, std::span<double> out) {
            dense_row(levels.data(), rows, cols, r, params, offsets, out);
        });
    }
    const auto levels = quantise<std::uint64_t>(data, range->first, range->second, params.n_levels, UINT64_MAX);
    return core::map_rows(data, kNaN, [&](std::size_t r, std::span<double> out) {
        sparse_row(levels.data(), rows, cols, r, params, offsets, out);
    });
}

}  // namespace velmora::texture
