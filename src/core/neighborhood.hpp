// Window shapes as lists of (row offset, column offset) pairs around a centre.
//
// Radii come from Python as arbitrary unsigned 64-bit values. An offset list
// is only ever built for a grid, and an offset with |dr| >= rows or
// |dc| >= cols lands nowhere on it, so offsets() takes the farthest row and
// column offsets the grid can reach and leaves the rest out: the list then
// never outgrows the grid, whatever the radius, and keeps its order.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace velmora::core {

struct Offset {
    std::ptrdiff_t dr;
    std::ptrdiff_t dc;

    friend bool operator==(const Offset&, const Offset&) = default;
};

class Neighborhood {
public:
    enum class Shape { Moore, VonNeumann, Window5x5, Square, Circle };

    static Neighborhood moore() noexcept { return {Shape::Moore, 1}; }
    static Neighborhood von_neumann() noexcept { return {Shape::VonNeumann, 1}; }
    static Neighborhood window5x5() noexcept { return {Shape::Window5x5, 2}; }
    static Neighborhood square(std::uint64_t radius) noexcept { return {Shape::Square, radius}; }
    static Neighborhood circle(std::uint64_t radius) noexcept { return {Shape::Circle, radius}; }

    Shape shape() const noexcept { return shape_; }
    // How far the shape reaches from its centre along either axis.
    std::uint64_t extent() const noexcept { return extent_; }

    // Does the shape of extent e keep the offset (dr, dc), |dr|, |dc| <= e?
    bool keeps(std::ptrdiff_t dr, std::ptrdiff_t dc) const noexcept {
        switch (shape_) {
            case Shape::VonNeumann: return dr == 0 || dc == 0;
            case Shape::Circle: {
                // In doubles: squares of offsets this large cannot overflow.
                const double r = static_cast<double>(dr), c = static_cast<double>(dc);
                return std::sqrt(r * r + c * c) <= static_cast<double>(extent_);
            }
            default: return true;
        }
    }

    // The offsets row by row (dr ascending, then dc ascending), those with
    // |dr| <= max_dr and |dc| <= max_dc only. The centre is always included.
    std::vector<Offset> offsets(std::uint64_t max_dr, std::uint64_t max_dc) const {
        const auto er = static_cast<std::ptrdiff_t>(std::min({extent_, max_dr, kLargest}));
        const auto ec = static_cast<std::ptrdiff_t>(std::min({extent_, max_dc, kLargest}));
        std::vector<Offset> out;
        out.reserve(static_cast<std::size_t>((2 * er + 1) * (2 * ec + 1)));
        for (std::ptrdiff_t dr = -er; dr <= er; ++dr)
            for (std::ptrdiff_t dc = -ec; dc <= ec; ++dc)
                if (keeps(dr, dc)) out.push_back({dr, dc});
        return out;
    }

private:
    // Beyond any grid that fits in memory; keeps 2e + 1 from overflowing.
    static constexpr std::uint64_t kLargest = std::uint64_t{1} << 30;

    Neighborhood(Shape shape, std::uint64_t extent) noexcept : shape_(shape), extent_(extent) {}

    Shape shape_;
    std::uint64_t extent_;
};

}  // namespace velmora::core
