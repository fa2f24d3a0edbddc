// Shared numeric constants, and checked arithmetic on sizes. Sizes reach the library from Python as
// arbitrary unsigned 64-bit values, so products are computed with overflow
// checks before anything is allocated.
#pragma once

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace velmora::core {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// pow(x, y) remembered for recently seen arguments, in a small direct-mapped
// table: a DEM filled with a fixed gradient repeats a handful of slopes over
// all its filled areas, which make a third of a flow routing's powers. Each
// result is std::pow's own, computed once per distinct argument while it
// stays in the table. One per thread.
class PowMemo {
public:
    double operator()(double x, double y) noexcept {
        const auto xb = std::bit_cast<std::uint64_t>(x), yb = std::bit_cast<std::uint64_t>(y);
        Entry& e = table_[((xb ^ (yb * kMix)) * kMix) >> (64 - kBits)];
        if (e.x != xb || e.y != yb) e = {xb, yb, std::pow(x, y)};
        return e.power;
    }

private:
    static constexpr unsigned kBits = 6;
    static constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15ULL;
    // Every entry starts as pow(1, 1) = 1, a true result like any other.
    struct Entry {
        std::uint64_t x = std::bit_cast<std::uint64_t>(1.0), y = std::bit_cast<std::uint64_t>(1.0);
        double power = 1.0;
    };
    Entry table_[std::size_t{1} << kBits];
};

// a * b, or nothing when the product does not fit in std::size_t.
inline std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b) noexcept {
    std::size_t product;
    if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
    return product;
}

// The index nearest to x (halves away from zero), held to [0, top]: values
// below 0 give 0 and values above top give top, infinities included. NaN has
// no index and gives nothing; the caller decides what it stands for. This is
// the one road from a float to an index: a plain conversion of NaN or of an
// out-of-range value is undefined behaviour.
inline std::optional<std::uint64_t> round_to_index(double x, std::uint64_t top) noexcept {
    if (std::isnan(x)) return std::nullopt;
    const double nearest = std::round(x);
    if (!(nearest > 0.0)) return std::uint64_t{0};
    // top as a double may round up past top; everything at or above it is top.
    if (nearest >= static_cast<double>(top)) return top;
    return static_cast<std::uint64_t>(nearest);
}

// The shortest text that reads back as v ("0.5", "1e-300", "nan"), for
// messages that quote a parameter's value.
inline std::string shortest_text(double v) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, v).ptr;
    return std::string(text, end);
}

// The index of the grid line nearest to x (halves away from zero) when it
// lies in [0, n); nothing when it falls outside, and nothing for NaN and the
// infinities, which lie outside every grid. Rays that walk off the grid stop
// here; unlike round_to_index nothing is held to the edge.
inline std::optional<std::size_t> index_within(double x, std::size_t n) noexcept {
    const double nearest = std::round(x);
    // -0.0 (from -0.5 < x <= -0.0) is index 0; the comparisons are false for NaN.
    if (!(nearest >= 0.0 && nearest < static_cast<double>(n))) return std::nullopt;
    return static_cast<std::size_t>(nearest);
}

}  // namespace velmora::core
