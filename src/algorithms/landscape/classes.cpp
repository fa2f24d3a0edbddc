/*
 * Assigns each valid cell a class and counts the cells of each class. A parallel first pass rounds
 * every valid cell and records the smallest and largest class of each piece. A narrow class range
 * is then counted in a direct array, and a wide one is sorted and run-length counted. Both routes
 * give ascending classes and each cell's position in that list.
 */
#include "algorithms/landscape/classes.hpp"

#include <algorithm>

#include "core/parallel.hpp"

namespace velmora::landscape {

namespace {

// Each piece's results are stored at begin / kGrain, so pieces must start at multiples of kGrain.
constexpr std::size_t kGrain = std::size_t{1} << 16;
// Class ranges up to this wide are counted in a plain array; wider ones
// (scattered codes, continuous values) are sorted instead.
constexpr std::uint64_t kDenseRange = std::uint64_t{1} << 22;

}  // namespace

std::optional<ClassIndex> index_classes(std::span<const double> cells, std::optional<double> nodata) {
    ClassIndex index;
    const std::size_t n = cells.size();
    // The entry for a cell is written and read only when is_class_cell accepts it; every later
    // pass retests validity first.
    core::Buffer<std::int64_t> class_of_cell(n);
    constexpr std::int64_t kHigh = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kLow = std::numeric_limits<std::int64_t>::min();
    // Rounded up, so a partial last piece gets its own slot; n = 0 gives no pieces and no valid
    // cells.
    const std::size_t pieces = (n + kGrain - 1) / kGrain;
    // A piece without valid cells keeps kHigh and kLow, which drop out of the min and max below.
    std::vector<std::int64_t> piece_min(pieces, kHigh), piece_max(pieces, kLow);
    std::vector<std::uint64_t> piece_valid(pieces, 0);
    core::parallel_ranges(n, kGrain, [&](std::size_t begin, std::size_t end) {
        std::int64_t lo = kHigh, hi = kLow;
        std::uint64_t valid = 0;
        for (std::size_t i = begin; i < end; ++i) {
            if (!is_class_cell(cells[i], nodata)) continue;
            const std::int64_t k = class_of(cells[i]);
            class_of_cell[i] = k;
            lo = std::min(lo, k);
            hi = std::max(hi, k);
            ++valid;
        }
        const std::size_t p = begin / kGrain;
        piece_min[p] = lo, piece_max[p] = hi, piece_valid[p] = valid;
    });
    std::int64_t lo = kHigh, hi = kLow;
    for (std::size_t p = 0; p < pieces; ++p) {
        lo = std::min(lo, piece_min[p]);
        hi = std::max(hi, piece_max[p]);
        index.valid += piece_valid[p];
    }
    index.cell_class = core::Buffer<std::int32_t>(n);
    // With no valid cells, classes and counts stay empty and every position is -1.
    if (index.valid == 0) {
        std::fill(index.cell_class.begin(), index.cell_class.end(), -1);
        return index;
    }

    // The span hi - lo as an unsigned number never overflows.
    const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    // For example, classes 5 and 7 give lo 5 and span 2: dense has 3 entries, and positions come
    // out as 0, -1 and 1.
    if (span < kDenseRange) {
        std::vector<std::uint64_t> dense(span + 1, 0);
        for (std::size_t i = 0; i < n; ++i)
            if (is_class_cell(cells[i], nodata)) ++dense[static_cast<std::uint64_t>(class_of_cell[i] - lo)];
        std::vector<std::int32_t> position(span + 1, -1);
        // Walking d upward lists the classes in ascending order; fewer than 2^22 classes always
        // fit an i32 position.
        for (std::uint64_t d = 0; d <= span; ++d) {
            if (!dense[d]) continue;
            position[d] = static_cast<std::int32_t>(index.classes.size());
            index.classes.push_back(lo + static_cast<std::int64_t>(d));
            index.counts.push_back(dense[d]);
        }
        core::parallel_ranges(n, kGrain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i)
                index.cell_class[i] = is_class_cell(cells[i], nodata)
                                          ? position[static_cast<std::uint64_t>(class_of_cell[i] - lo)]
                                          : -1;
        });
        return index;
    }

    // Reached for widely spread codes, such as -1 next to 2^40, where a direct array would be too
    // large.
    std::vector<std::int64_t> sorted;
    sorted.reserve(index.valid);
    for (std::size_t i = 0; i < n; ++i)
        if (is_class_cell(cells[i], nodata)) sorted.push_back(class_of_cell[i]);
    std::sort(sorted.begin(), sorted.end());
    // Each run of equal sorted values becomes one class, and its length becomes that class's
    // count.
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i + 1;
        while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
        index.classes.push_back(sorted[i]);
        index.counts.push_back(j - i);
        i = j;
    }
    // This check is needed only on this path, since the dense path holds fewer than 2^22 classes.
    if (index.classes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    const auto& classes = index.classes;
    core::parallel_ranges(n, kGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            if (!is_class_cell(cells[i], nodata)) {
                index.cell_class[i] = -1;
                continue;
            }
            // Every valid cell's class is in the list, so lower_bound lands on it exactly.
            const auto at = std::lower_bound(classes.begin(), classes.end(), class_of_cell[i]);
            index.cell_class[i] = static_cast<std::int32_t>(at - classes.begin());
        }
    });
    return index;
}

}  // namespace velmora::landscape
