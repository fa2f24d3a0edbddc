// Shannon and Simpson share one sliding histogram. Square windows over maps
// of few classes keep, per piece of rows, one class histogram per column of
// the window's rows, moved down one row at a time; along a row the window's
// histogram gains the column entering on the right and loses the one leaving
// on the left. The cost per cell is then a few operations per class, whatever
// the radius. Disc windows and maps of many classes count each window's
// cells afresh. Counts are exact integers either way, and the measures are
// summed over the classes in ascending order, so both roads give the same
// bits.
#include "algorithms/landscape/diversity.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "algorithms/landscape/classes.hpp"
#include "core/buffer.hpp"
#include "core/parallel.hpp"

namespace velmora::landscape {

std::vector<WindowOffset> build_offsets(std::uint64_t radius, bool circular, std::size_t max_dr,
                                        std::size_t max_dc) {
    const auto reach_r = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(radius, max_dr));
    const auto reach_c = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(radius, max_dc));
    const unsigned __int128 r2 = static_cast<unsigned __int128>(radius) * radius;
    std::vector<WindowOffset> offsets;
    for (std::ptrdiff_t dr = -reach_r; dr <= reach_r; ++dr)
        for (std::ptrdiff_t dc = -reach_c; dc <= reach_c; ++dc) {
            const auto ar = static_cast<unsigned __int128>(dr < 0 ? -dr : dr);
            const auto ac = static_cast<unsigned __int128>(dc < 0 ? -dc : dc);
            if (circular && ar * ar + ac * ac > r2) continue;
            offsets.push_back({dr, dc});
        }
    return offsets;
}

namespace {

// A window's terms depend only on its class counts and total, and most
// windows are whole (one total): their terms are kept by count, each worked
// out once with the same operations.
class TermCache {
public:
    TermCache(std::size_t total, bool use) : total_(use && total <= kMax ? total : 0), term_(total_ + 1), known_(total_ + 1, 0) {}

    template <class Term>
    double get(std::uint64_t count, std::uint64_t total, Term&& term) {
        if (total != total_ || total_ == 0) return term(count, total);
        if (!known_[count]) term_[count] = term(count, total), known_[count] = 1;
        return term_[count];
    }

private:
    static constexpr std::size_t kMax = std::size_t{1} << 20;
    std::size_t total_;
    std::vector<double> term_;
    std::vector<std::uint8_t> known_;
};

struct Shannon {
    static constexpr bool kCached = true;
    static double term(std::uint64_t count, std::uint64_t total) {
        const double p = static_cast<double>(count) / static_cast<double>(total);
        return p * std::log(p);
    }
    // -sum p ln p over the classes present, in the order given.
    template <class Counts>
    static double measure(const Counts& counts, std::size_t n, std::uint64_t total, TermCache* cache = nullptr) {
        double sum = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            if (counts[k] == 0) continue;
            sum += cache ? cache->get(counts[k], total, term) : term(counts[k], total);
        }
        return 0.0 - sum;  // +0 for a single class
    }
};

struct Simpson {
    static constexpr bool kCached = false;
    template <class Counts>
    static double measure(const Counts& counts, std::size_t n, std::uint64_t total, TermCache* = nullptr) {
        double sum = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            if (counts[k] == 0) continue;
            const double p = static_cast<double>(counts[k]) / static_cast<double>(total);
            sum += p * p;
        }
        return 1.0 - sum;
    }
};

// Classes up to this many are slid in per-column histograms.
constexpr std::size_t kSlidingClasses = 64;

struct CountsTag {};
struct TouchedTag {};
struct GatheredTag {};

// The window's class counts of (r, c), gathered cell by cell over `offsets`:
// `touched` lists the classes present in ascending order and `counts` holds
// their counts (zero elsewhere; the caller clears the touched entries).
std::size_t collect_class_counts(const ClassIndex& index, std::size_t rows, std::size_t cols, std::size_t r,
                                 std::size_t c, std::span<const WindowOffset> offsets,
                                 std::span<std::uint64_t> counts, std::span<std::int32_t> touched) {
    std::size_t n = 0;
    for (const WindowOffset& o : offsets) {
        const auto rr = static_cast<std::ptrdiff_t>(r) + o.dr, cc = static_cast<std::ptrdiff_t>(c) + o.dc;
        if (rr < 0 || cc < 0 || rr >= static_cast<std::ptrdiff_t>(rows) || cc >= static_cast<std::ptrdiff_t>(cols))
            continue;
        const std::int32_t k = index.cell_class[static_cast<std::size_t>(rr) * cols + static_cast<std::size_t>(cc)];
        if (k < 0) continue;
        if (counts[static_cast<std::size_t>(k)]++ == 0) touched[n++] = k;
    }
    std::sort(touched.begin(), touched.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

template <class Measure>
void gathered_rows(const ClassIndex& index, std::size_t rows, std::size_t cols, std::uint64_t radius, bool circular,
                   std::span<double> out) {
    const auto offsets = build_offsets(radius, circular, rows - 1, cols - 1);
    const std::size_t classes = index.classes.size();
    core::parallel_for(rows, core::row_grain(cols * offsets.size()), [&](std::size_t r) {
        auto counts = core::thread_scratch<CountsTag, std::uint64_t>(classes);
        auto touched = core::thread_scratch<TouchedTag, std::int32_t>(std::min(classes, offsets.size()));
        auto present = core::thread_scratch<GatheredTag, std::uint64_t>(std::min(classes, offsets.size()));
        std::fill(counts.begin(), counts.end(), 0);
        for (std::size_t c = 0; c < cols; ++c) {
            const std::size_t n = collect_class_counts(index, rows, cols, r, c, offsets, counts, touched);
            std::uint64_t total = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const auto k = static_cast<std::size_t>(touched[i]);
                present[i] = counts[k];
                total += counts[k];
                counts[k] = 0;
            }
            out[r * cols + c] = total ? Measure::measure(present, n, total) : core::kNaN;
        }
    });
}

template <class Measure>
void sliding_rows(const ClassIndex& index, std::size_t rows, std::size_t cols, std::uint64_t radius,
                  std::span<double> out) {
    const std::size_t reach_r = std::min<std::uint64_t>(radius, rows - 1);
    const std::size_t reach_c = std::min<std::uint64_t>(radius, cols - 1);
    const std::size_t classes = index.classes.size();
    // Pieces of rows, each sliding its own column histograms downwards; a
    // piece is long enough that building them once costs little.
    const std::size_t grain = std::max<std::size_t>({8, reach_r, (rows + 15) / 16});
    const std::size_t whole = (2 * reach_r + 1) * (2 * reach_c + 1);
    core::parallel_ranges(rows, grain, [&](std::size_t begin, std::size_t end) {
        TermCache cache(whole, Measure::kCached);
        std::vector<std::uint32_t> column(cols * classes, 0), column_total(cols, 0);
        const auto add_row = [&](std::size_t rr, int sign) {
            const std::int32_t* k = index.cell_class.data() + rr * cols;
            for (std::size_t c = 0; c < cols; ++c) {
                if (k[c] < 0) continue;
                column[c * classes + static_cast<std::size_t>(k[c])] += static_cast<std::uint32_t>(sign);
                column_total[c] += static_cast<std::uint32_t>(sign);
            }
        };
        const std::size_t first = begin >= reach_r ? begin - reach_r : 0;
        for (std::size_t rr = first; rr <= std::min(rows - 1, begin + reach_r); ++rr) add_row(rr, 1);
        std::array<std::uint64_t, kSlidingClasses> window{};
        for (std::size_t r = begin; r < end; ++r) {
            if (r > begin) {
                if (r >= reach_r + 1) add_row(r - reach_r - 1, -1);
                if (r + reach_r < rows) add_row(r + reach_r, 1);
            }
            std::fill(window.begin(), window.end(), 0);
            std::uint64_t total = 0;
            const auto take = [&](std::size_t c, int sign) {
                const std::uint32_t* h = column.data() + c * classes;
                for (std::size_t k = 0; k < classes; ++k) window[k] += static_cast<std::uint64_t>(sign) * h[k];
                total += static_cast<std::uint64_t>(sign) * column_total[c];
            };
            for (std::size_t c = 0; c <= reach_c; ++c) take(c, 1);
            for (std::size_t c = 0; c < cols; ++c) {
                if (c > 0) {
                    if (c + reach_c < cols) take(c + reach_c, 1);
                    if (c >= reach_c + 1) take(c - reach_c - 1, -1);
                }
                out[r * cols + c] = total ? Measure::measure(window, classes, total, &cache) : core::kNaN;
            }
        }
    });
}

template <class Measure>
core::Result<core::Raster<double>> diversity(const core::Raster<double>& map, std::uint64_t radius, bool circular) {
    if (radius == 0) return std::unexpected(core::Error::algorithm("Diversity radius must be > 0"));
    const std::size_t rows = map.rows(), cols = map.cols();
    core::Buffer<double> out(map.size());
    if (!map.empty()) {
        const auto index = index_classes(map.data(), std::nullopt);
        if (!index) return std::unexpected(core::Error::other("Too many distinct classes"));
        if (!circular && index->classes.size() <= kSlidingClasses)
            sliding_rows<Measure>(*index, rows, cols, radius, out);
        else
            gathered_rows<Measure>(*index, rows, cols, radius, circular, out);
    }
    auto result = map.with_same_meta(std::move(out));
    result.set_nodata(core::kNaN);
    return result;
}

struct VisitedTag {};
struct StackTag {};

}  // namespace

core::Result<core::Raster<double>> shannon_diversity(const core::Raster<double>& classes, std::uint64_t radius,
                                                     bool circular) {
    return diversity<Shannon>(classes, radius, circular);
}

core::Result<core::Raster<double>> simpson_diversity(const core::Raster<double>& classes, std::uint64_t radius,
                                                     bool circular) {
    return diversity<Simpson>(classes, radius, circular);
}

core::Result<core::Raster<double>> patch_density(const core::Raster<double>& classes, std::uint64_t radius,
                                                 bool /*circular*/) {
    if (radius == 0) return std::unexpected(core::Error::algorithm("Patch density radius must be > 0"));
    const std::size_t rows = classes.rows(), cols = classes.cols();
    if (classes.empty()) {
        auto empty = classes.with_same_meta(core::Buffer<double>{});
        empty.set_nodata(core::kNaN);
        return empty;
    }
    // Positions beyond the grid hold NaN in the window, so the window is cut
    // to the part on the grid: no patch and no count changes.
    const std::size_t reach_r = std::min<std::uint64_t>(radius, rows - 1);
    const std::size_t reach_c = std::min<std::uint64_t>(radius, cols - 1);
    const auto cells = classes.data();
    core::Buffer<double> rounded(cells.size());
    core::parallel_ranges(cells.size(), std::size_t{1} << 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) rounded[i] = std::round(cells[i]);
    });
    const std::size_t window_cells = (2 * reach_r + 1) * (2 * reach_c + 1);

    auto out = core::parallel_rows<double>(rows, cols, core::kNaN, [&](std::size_t r, std::span<double> row) {
        auto visited = core::thread_scratch<VisitedTag, std::uint8_t>(window_cells);
        auto stack = core::thread_scratch<StackTag, std::size_t>(window_cells);
        const std::size_t r0 = r >= reach_r ? r - reach_r : 0, r1 = std::min(rows - 1, r + reach_r);
        const std::size_t h = r1 - r0 + 1;
        for (std::size_t c = 0; c < cols; ++c) {
            const std::size_t c0 = c >= reach_c ? c - reach_c : 0, c1 = std::min(cols - 1, c + reach_c);
            const std::size_t w = c1 - c0 + 1;
            const auto at = [&](std::size_t i) { return rounded[(r0 + i / w) * cols + c0 + i % w]; };
            std::size_t valid = 0, patches = 0;
            for (std::size_t i = 0; i < h * w; ++i) {
                const bool present = !std::isnan(at(i));
                visited[i] = !present;
                valid += present;
            }
            if (valid == 0) continue;
            for (std::size_t i = 0; i < h * w; ++i) {
                if (visited[i]) continue;
                ++patches;
                const double start = at(i);
                visited[i] = 1;
                std::size_t top = 0;
                stack[top++] = i;
                while (top) {
                    const std::size_t p = stack[--top];
                    const std::size_t pr = p / w, pc = p % w;
                    const auto consider = [&](std::size_t q) {
                        if (visited[q] || !(std::abs(at(q) - start) <= 0.5)) return;
                        visited[q] = 1;
                        stack[top++] = q;
                    };
                    if (pr > 0) consider(p - w);
                    if (pr + 1 < h) consider(p + w);
                    if (pc > 0) consider(p - 1);
                    if (pc + 1 < w) consider(p + 1);
                }
            }
            row[c] = static_cast<double>(patches) / static_cast<double>(valid);
        }
    });
    auto result = classes.with_same_meta(std::move(out));
    result.set_nodata(core::kNaN);
    return result;
}

}  // namespace velmora::landscape
