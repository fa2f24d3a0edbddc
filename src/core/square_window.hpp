// Square neighbourhoods of a radius given in cells. Radii arrive from Python
// as arbitrary unsigned 64-bit values, so nothing here loops, allocates or
// multiplies in proportion to a radius: a radius first goes through inset(),
// which keeps only the centres whose whole window lies on the grid, and a
// window that fits on the grid has a radius smaller than the grid itself.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::core {

// A half-open range of indices [begin, end).
struct IndexRange {
    std::size_t begin = 0;
    std::size_t end = 0;

    bool empty() const noexcept { return begin >= end; }
    bool contains(std::size_t i) const noexcept { return begin <= i && i < end; }
};

// The indices of an axis of `n` cells that lie at least `margin` cells from
// both ends, [margin, n - margin); empty when there are none. Safe for every
// margin, 2^64 - 1 included.
inline IndexRange inset(std::size_t n, std::uint64_t margin) noexcept {
    if (margin >= n || n - margin <= margin) return {};
    return {static_cast<std::size_t>(margin), static_cast<std::size_t>(n - margin)};
}

// a + b, held at the largest value instead of wrapping: a margin that large
// leaves no centre on any grid, which is the right answer.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// The centres of a rows x cols grid whose square window of `radius` cells
// (plus `extra` cells of margin) lies wholly on the grid. When both ranges are
// non-empty, radius < rows and radius < cols, so the window offsets are
// bounded by the grid.
struct SquareInterior {
    IndexRange rows;
    IndexRange cols;

    bool empty() const noexcept { return rows.empty() || cols.empty(); }
};

inline SquareInterior square_interior(std::size_t rows, std::size_t cols, std::uint64_t radius,
                                      std::uint64_t extra = 0) noexcept {
    const std::uint64_t margin = saturating_add(radius, extra);
    return {inset(rows, margin), inset(cols, margin)};
}

// Calls visit(dr, dc) for the offsets of the square window of `radius` in
// its fixed visiting order: dr in the outer loop, dc in the inner one, both
// ascending from -radius to +radius. The centre (0, 0) is visited only with
// `with_centre`. `radius` must be one that square_interior() found to fit.
template <class Visit>
inline void for_each_square_offset(std::ptrdiff_t radius, bool with_centre, Visit&& visit) {
    for (std::ptrdiff_t dr = -radius; dr <= radius; ++dr) {
        // The centre row is walked in two runs around the centre, so that no
        // visit pays for a test of whether it is the centre.
        const std::ptrdiff_t gap_begin = (dr == 0 && !with_centre) ? 0 : radius + 1;
        for (std::ptrdiff_t dc = -radius; dc < gap_begin; ++dc) visit(dr, dc);
        for (std::ptrdiff_t dc = gap_begin == 0 ? 1 : radius + 1; dc <= radius; ++dc) visit(dr, dc);
    }
}

// The largest w with w^2 <= x, exactly, for any x below 2^128.
inline std::uint64_t integer_sqrt(unsigned __int128 x) noexcept {
    auto y = static_cast<std::uint64_t>(std::sqrt(static_cast<long double>(x)));
    while (static_cast<unsigned __int128>(y) * y > x) --y;
    while (y < UINT64_MAX && static_cast<unsigned __int128>(y + 1) * (y + 1) <= x) ++y;
    return y;
}

// The half-widths of the row segments of the disc dr^2 + dc^2 <= radius^2:
// entry a (a = 0 ... reach) is the largest w with a^2 + w^2 <= radius^2,
// held to at most `limit` (a segment never needs to reach past the grid).
// Exact for every radius; `reach` must not exceed the radius.
inline std::vector<std::size_t> disc_half_widths(std::uint64_t radius, std::size_t reach, std::size_t limit) {
    const unsigned __int128 r2 = static_cast<unsigned __int128>(radius) * radius;
    std::vector<std::size_t> widths(reach + 1);
    for (std::size_t a = 0; a <= reach; ++a) {
        const std::uint64_t w = integer_sqrt(r2 - static_cast<unsigned __int128>(a) * a);
        widths[a] = static_cast<std::size_t>(std::min<std::uint64_t>(w, limit));
    }
    return widths;
}

}  // namespace velmora::core
