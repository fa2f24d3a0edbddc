/*
 * Checks structuring elements and turns them into cell offsets. validate returns the first problem
 * it finds, and half_width gives how far the element reaches. offsets passes square and disk
 * elements to core::Neighborhood, builds the cross arm by arm, and reads custom masks cell by
 * cell, dropping any offset beyond max_dr or max_dc.
 */
#include "algorithms/morphology/element.hpp"

#include <algorithm>
#include <string>

namespace velmora::morphology {

using core::Error;
using core::Offset;

// Only custom masks are checked for shape, in this order: empty, even size, then each row's
// length. A 3x3 mask with a row of length 2 fails with "row length 2".
std::optional<Error> StructuringElement::validate(const StructuringElement& element) {
    if (element.kind_ != Kind::Custom) {
        if (element.radius_ == 0)
            return Error::invalid_parameter("radius", "0", "structuring element radius must be at least 1");
        return std::nullopt;
    }
    const std::size_t n = element.mask_.size();
    if (n == 0) return Error::invalid_parameter("custom_mask", "empty", "custom mask must not be empty");
    if (n % 2 == 0)
        return Error::invalid_parameter("custom_mask", std::to_string(n) + "x" + std::to_string(n),
                                        "custom mask size must be odd");
    for (const auto& row : element.mask_)
        if (row.size() != n)
            return Error::invalid_parameter("custom_mask", "row length " + std::to_string(row.size()),
                                            "custom mask must be square (expected " + std::to_string(n) + ")");
    return std::nullopt;
}

std::uint64_t StructuringElement::half_width() const noexcept {
    // The radius is ignored for custom masks; a 5x5 mask reaches 2.
    return kind_ == Kind::Custom ? mask_.size() / 2 : radius_;
}

std::vector<Offset> StructuringElement::offsets(const StructuringElement& element, std::uint64_t max_dr,
                                                std::uint64_t max_dc) {
    switch (element.kind_) {
        case Kind::Square: return core::Neighborhood::square(element.radius_).offsets(max_dr, max_dc);
        case Kind::Disk: return core::Neighborhood::circle(element.radius_).offsets(max_dr, max_dc);
        case Kind::Cross: {
            // The centre, then the four arms outwards, step by step.
            const auto reach = [&](std::uint64_t limit) {
                // The cap of 2^30 keeps the cast to ptrdiff_t in range. With radius 5 and max_dr
                // 2, er is 2 and ec is 5.
                return static_cast<std::ptrdiff_t>(std::min({element.radius_, limit, std::uint64_t{1} << 30}));
            };
            const std::ptrdiff_t er = reach(max_dr), ec = reach(max_dc);
            std::vector<Offset> out{{0, 0}};
            // Looping to the longer arm lets the arms differ in length. Radius 1 gives {0,0},
            // {-1,0}, {1,0}, {0,-1}, {0,1}.
            for (std::ptrdiff_t k = 1; k <= std::max(er, ec); ++k) {
                if (k <= er) out.insert(out.end(), {{-k, 0}, {k, 0}});
                if (k <= ec) out.insert(out.end(), {{0, -k}, {0, k}});
            }
            return out;
        }
        case Kind::Custom: break;
    }
    // Mask cell (i, j) becomes offset (i - half, j - half); in a 3x3 mask, (0, 0) becomes (-1,
    // -1).
    const auto n = static_cast<std::ptrdiff_t>(element.mask_.size());
    const std::ptrdiff_t half = n / 2;
    std::vector<Offset> out;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const auto& row = element.mask_[static_cast<std::size_t>(i)];
        for (std::ptrdiff_t j = 0; j < static_cast<std::ptrdiff_t>(row.size()); ++j) {
            const Offset o{i - half, j - half};
            if (row[static_cast<std::size_t>(j)] && static_cast<std::uint64_t>(std::abs(o.dr)) <= max_dr &&
                static_cast<std::uint64_t>(std::abs(o.dc)) <= max_dc)
                out.push_back(o);
        }
    }
    return out;
}

}  // namespace velmora::morphology
