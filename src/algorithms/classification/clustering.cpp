#include "algorithms/classification/clustering.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/parallel.hpp"
#include "core/vectorize.hpp"

namespace velmora::classification {

core::Buffer<double> valid_values(const core::Raster<double>& band) {
    core::Buffer<double> values;
    values.reserve(band.size());
    for (const double v : band.data())
        if (std::isfinite(v)) values.push_back(v);
    return values;
}

namespace {

// Puts the order statistics at `targets` (ascending indices into
// [first, last)) in place, the rest partitioned around them.
void select_all(double* first, double* last, std::span<const std::uint64_t> targets, std::size_t base) {
    while (!targets.empty()) {
        const std::size_t mid = targets.size() / 2;
        double* nth = first + (targets[mid] - base);
        std::nth_element(first, nth, last);
        select_all(first, nth, targets.first(mid), base);
        targets = targets.subspan(mid + 1);
        base += static_cast<std::size_t>(nth + 1 - first);
        first = nth + 1;
    }
}

// An unsigned key in the order of the (finite) values.
inline std::uint64_t order_key(double v) noexcept {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    return (bits & 0x8000000000000000ull) ? ~bits : bits | 0x8000000000000000ull;
}

constexpr int kBucketBits = 16;
constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;

}  // namespace

// A histogram of the top bits of the values' order keys tells which bucket
// each wanted rank falls in; only the values of those buckets are gathered
// and selected, instead of the whole band.
std::vector<double> quantile_seeds(std::span<const double> values, std::uint64_t k) {
    const std::uint64_t n = values.size();
    std::vector<std::uint64_t> at(k);
    for (std::uint64_t j = 0; j < k; ++j)
        at[j] = n / (2 * static_cast<unsigned __int128>(k)) +
                static_cast<std::uint64_t>(static_cast<unsigned __int128>(j) * n / k);
    const auto bucket_of = [](double v) { return order_key(v) >> (64 - kBucketBits); };

    constexpr std::size_t kPiece = std::size_t{1} << 21;
    const std::size_t pieces = (n + kPiece - 1) / kPiece;
    std::vector<std::vector<std::uint64_t>> partial(pieces);
    core::parallel_ranges(n, kPiece, [&](std::size_t begin, std::size_t end) {
        auto& h = partial[begin / kPiece];
        h.assign(kBuckets, 0);
        for (std::size_t i = begin; i < end; ++i) ++h[bucket_of(values[i])];
    });
    std::vector<std::uint64_t> start(kBuckets + 1, 0);  // ranks before each bucket
    for (std::size_t b = 0; b < kBuckets; ++b) {
        std::uint64_t count = 0;
        for (const auto& h : partial) count += h[b];
        start[b + 1] = start[b] + count;
    }
    // The wanted buckets, each with the ranks it holds.
    std::vector<std::uint64_t> wanted;
    for (const std::uint64_t rank : at) {
        const auto b = static_cast<std::uint64_t>(std::upper_bound(start.begin(), start.end(), rank) - start.begin() - 1);
        if (wanted.empty() || wanted.back() != b) wanted.push_back(b);
    }
    // One pass gathers the values of every wanted bucket.
    std::vector<std::int32_t> slot(kBuckets, -1);
    std::vector<std::vector<double>> members(wanted.size());
    for (std::size_t w = 0; w < wanted.size(); ++w) {
        slot[wanted[w]] = static_cast<std::int32_t>(w);
        members[w].reserve(start[wanted[w] + 1] - start[wanted[w]]);
    }
    for (const double v : values)
        if (const std::int32_t w = slot[bucket_of(v)]; w >= 0) members[static_cast<std::size_t>(w)].push_back(v);
    std::vector<double> seeds(k);
    std::size_t next = 0;
    for (std::size_t w = 0; w < wanted.size(); ++w) {
        const std::uint64_t b = wanted[w];
        const std::size_t first = next;
        std::vector<std::uint64_t> local;
        while (next < k && at[next] < start[b + 1]) local.push_back(at[next++] - start[b]);
        select_all(members[w].data(), members[w].data() + members[w].size(), local, 0);
        for (std::size_t j = first; j < next; ++j) seeds[j] = members[w][at[j] - start[b]];
    }
    return seeds;
}

std::uint32_t nearest_centre(double value, std::span<const double> centres) noexcept {
    std::uint32_t best = 0;
    double best_distance = centres.empty() ? 0.0 : std::abs(value - centres[0]);
    for (std::size_t j = 1; j < centres.size(); ++j) {
        const double d = std::abs(value - centres[j]);
        if (d < best_distance) best_distance = d, best = static_cast<std::uint32_t>(j);
    }
    return best;
}

namespace {

// Over ascending centres the distance |v - c_j| falls (weakly) up to the
// first centre at or above v and rises (weakly) from there, rounding
// included, so the first nearest centre is either that centre or the first
// of the run of equal distances just below it.
std::uint32_t nearest_sorted(double value, std::span<const double> centres) noexcept {
    const std::size_t m = centres.size();
    const std::size_t above = static_cast<std::size_t>(std::lower_bound(centres.begin(), centres.end(), value) -
                                                       centres.begin());
    if (above == 0) return 0;
    std::size_t below = above - 1;
    const double d_below = std::abs(value - centres[below]);
    while (below > 0 && std::abs(value - centres[below - 1]) == d_below) --below;
    if (above < m && std::abs(value - centres[above]) < d_below) return static_cast<std::uint32_t>(above);
    return static_cast<std::uint32_t>(below);
}

// Few centres: each is tried over a block of pixels at a time, so the
// comparisons run across vector lanes (the label is carried as a double of
// the same width as the distances, exact for any index below 2^53).
[[gnu::always_inline]] inline void assign_block_loop(const double* values, std::size_t n, const double* centres,
                                                     std::size_t m, std::uint32_t* labels) {
    constexpr std::size_t kBlock = 512;
    double best[kBlock], owner[kBlock];
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t len = std::min(kBlock, n - start);
        const double* v = values + start;
        const double c0 = centres[0];
        for (std::size_t i = 0; i < len; ++i) {
            best[i] = std::abs(v[i] - c0);
            owner[i] = 0.0;
        }
        for (std::size_t j = 1; j < m; ++j) {
            const double c = centres[j];
            const double label = static_cast<double>(j);
            for (std::size_t i = 0; i < len; ++i) {
                const double d = std::abs(v[i] - c);
                const bool closer = d < best[i];
                best[i] = closer ? d : best[i];
                owner[i] = closer ? label : owner[i];
            }
        }
        for (std::size_t i = 0; i < len; ++i) labels[start + i] = static_cast<std::uint32_t>(owner[i]);
    }
}

using AssignKernel = core::IsaVariants<assign_block_loop>;

constexpr std::size_t kFewCentres = 16;

}  // namespace

void assign_nearest(std::span<const double> values, std::span<const double> centres,
                    std::span<std::uint32_t> labels) {
    const std::size_t n = values.size();
    if (centres.size() <= 1) {
        core::parallel_ranges(n, std::size_t{1} << 16, [&](std::size_t begin, std::size_t end) {
            std::fill(labels.begin() + begin, labels.begin() + end, 0u);
        });
        return;
    }
    const bool sorted = std::is_sorted(centres.begin(), centres.end()) &&
                        std::none_of(centres.begin(), centres.end(), [](double c) { return std::isnan(c); });
    const auto few = AssignKernel::pick();
    core::parallel_ranges(n, std::size_t{1} << 15, [&](std::size_t begin, std::size_t end) {
        if (centres.size() <= kFewCentres) {
            few(values.data() + begin, end - begin, centres.data(), centres.size(), labels.data() + begin);
        } else if (sorted) {
            for (std::size_t i = begin; i < end; ++i) labels[i] = nearest_sorted(values[i], centres);
        } else {
            for (std::size_t i = begin; i < end; ++i) labels[i] = nearest_centre(values[i], centres);
        }
    });
}

core::Raster<double> class_raster(const core::Raster<double>& band, std::span<const std::uint32_t> labels) {
    core::Buffer<double> out(band.size());
    const auto cells = band.data();
    std::size_t next = 0;
    for (std::size_t i = 0; i < cells.size(); ++i)
        out[i] = std::isfinite(cells[i]) ? static_cast<double>(labels[next++]) + 1.0 : core::kNaN;
    auto result = band.with_same_meta(std::move(out));
    result.set_nodata(core::kNaN);
    return result;
}

}  // namespace velmora::classification
