// The class of a class-map cell, written once for every landscape measure:
// the cell's value rounded to the nearest integer, halves away from zero
// (2.5 -> 3, -0.5 -> -1), as a signed 64-bit integer held to that type's
// range, so 0.6 and 1.4 are one class and every infinity is a class of its
// own end of the range.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/buffer.hpp"
#include "core/raster.hpp"

namespace velmora::landscape {

inline std::int64_t class_of(double value) noexcept {
    const double nearest = std::round(value);
    // -2^63 is exact in a double, +2^63 is the first value beyond the range.
    constexpr double kTop = 9223372036854775808.0;
    if (nearest >= kTop) return std::numeric_limits<std::int64_t>::max();
    if (nearest < -kTop) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(nearest);  // NaN never reaches here: callers test validity first
}

// Patches and whole-map metrics leave out NaN cells and, when the raster has
// a finite nodata value, cells within 1e-10 of it.
inline bool is_class_cell(double value, std::optional<double> nodata) noexcept {
    if (std::isnan(value)) return false;
    return !(nodata && std::isfinite(*nodata) && std::abs(value - *nodata) < 1e-10);
}

// The classes present on a map, ascending, and each cell's position in that
// list (-1 for a cell left out), so that per-class counts can live in plain
// arrays and every sum over classes runs in ascending class order.
struct ClassIndex {
    std::vector<std::int64_t> classes;  // ascending, distinct
    std::vector<std::uint64_t> counts;  // cells of each class
    core::Buffer<std::int32_t> cell_class;  // per cell, -1 when left out
    std::uint64_t valid = 0;
};

// The cells that count are those is_class_cell() accepts under `nodata`
// (pass nothing to leave out NaN cells only). Fails (nothing) only when a map
// has more distinct classes than an i32 position can name.
std::optional<ClassIndex> index_classes(std::span<const double> cells, std::optional<double> nodata);

}  // namespace velmora::landscape
