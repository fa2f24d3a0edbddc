// The neighbour tables of the flow algorithms.
//
// kScanOrder: the eight neighbours in the order filling, breaching and cost
// distance visit them, row by row from the row above, with the distance
// factor of each step (sqrt 2 for a diagonal step, 1 otherwise).
//
// D8_OFFSETS: the D8 code table. A D8 code names the neighbour that receives
// a cell's flow, 1 to 8 counter-clockwise from east; 0 and every value above
// 8 mean no outflow. Row offsets grow southwards (row 0 is the northern
// edge), column offsets eastwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace velmora::core {

inline constexpr double kSqrt2 = 1.4142135623730951;

struct NeighbourStep {
    int dr;
    int dc;
    double distance;  // in cell widths
};

inline constexpr std::array<NeighbourStep, 8> kScanOrder{{
    {-1, -1, kSqrt2}, {-1, 0, 1.0}, {-1, 1, kSqrt2}, {0, -1, 1.0},
    {0, 1, 1.0},      {1, -1, kSqrt2}, {1, 0, 1.0},  {1, 1, kSqrt2},
}};

// D8_OFFSETS[code - 1] for codes 1 (east) to 8 (south-east).
inline constexpr std::array<NeighbourStep, 8> D8_OFFSETS{{
    {0, 1, 1.0},     // 1 east
    {-1, 1, kSqrt2}, // 2 north-east
    {-1, 0, 1.0},    // 3 north
    {-1, -1, kSqrt2},// 4 north-west
    {0, -1, 1.0},    // 5 west
    {1, -1, kSqrt2}, // 6 south-west
    {1, 0, 1.0},     // 7 south
    {1, 1, kSqrt2},  // 8 south-east
}};

// True for the codes that name a neighbour.
inline constexpr bool is_flow_code(std::uint8_t code) noexcept { return code >= 1 && code <= 8; }

// The code that points back: the neighbour in direction `code` drains into
// this cell when its own code is opposite(code).
inline constexpr std::uint8_t opposite(std::uint8_t code) noexcept {
    return static_cast<std::uint8_t>((code + 3) % 8 + 1);
}

// The cell that `step` leads to from (row, col) on a rows x cols grid, as a
// row-major index, or nothing when it lies outside the grid.
inline std::optional<std::size_t> step_to(std::size_t row, std::size_t col, const NeighbourStep& step,
                                          std::size_t rows, std::size_t cols) noexcept {
    const std::size_t r = row + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(step.dr));
    const std::size_t c = col + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(step.dc));
    // Unsigned wrap-around turns -1 into a huge value, which fails the bound.
    if (r >= rows || c >= cols) return std::nullopt;
    return r * cols + c;
}

}  // namespace velmora::core
