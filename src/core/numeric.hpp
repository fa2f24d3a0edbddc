// Shared numeric constants, and checked arithmetic on sizes. Sizes reach the library from Python as
// arbitrary unsigned 64-bit values, so products are computed with overflow
// checks before anything is allocated.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>

namespace velmora::core {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// a * b, or nothing when the product does not fit in std::size_t.
inline std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b) noexcept {
    std::size_t product;
    if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
    return product;
}

}  // namespace velmora::core
