// Structuring elements of grey-level morphology: the set of cell offsets an
// erosion or dilation takes its minimum or maximum over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/neighborhood.hpp"

namespace velmora::morphology {

class StructuringElement {
public:
    enum class Kind { Square, Cross, Disk, Custom };

    // The (2r + 1)^2 square, the plus sign of arm length r (4r + 1 cells), and
    // the cells within distance r of the centre.
    static StructuringElement square(std::uint64_t radius) { return {Kind::Square, radius, {}}; }
    static StructuringElement cross(std::uint64_t radius) { return {Kind::Cross, radius, {}}; }
    static StructuringElement disk(std::uint64_t radius) { return {Kind::Disk, radius, {}}; }
    // The true cells of an n x n mask (rows of booleans) centred on
    // (n / 2, n / 2), n odd.
    static StructuringElement custom(std::vector<std::vector<bool>> mask) {
        return {Kind::Custom, 0, std::move(mask)};
    }

    Kind kind() const noexcept { return kind_; }

    // Nothing, or the InvalidParameter error saying what is wrong: a radius
    // of 0, or a custom mask that is empty, of even size or not square.
    static std::optional<core::Error> validate(const StructuringElement& element);

    // How far the element reaches from its centre along either axis.
    std::uint64_t half_width() const noexcept;

    // The element's offsets (the listing order of the shapes; custom masks in
    // row-major order), leaving out those with |dr| > max_dr or |dc| > max_dc,
    // which a grid of max_dr + 1 rows and max_dc + 1 columns cannot reach.
    static std::vector<core::Offset> offsets(const StructuringElement& element,
                                             std::uint64_t max_dr = UINT64_MAX,
                                             std::uint64_t max_dc = UINT64_MAX);

private:
    StructuringElement(Kind kind, std::uint64_t radius, std::vector<std::vector<bool>> mask)
        : kind_(kind), radius_(radius), mask_(std::move(mask)) {}

    Kind kind_;
    std::uint64_t radius_;
    std::vector<std::vector<bool>> mask_;
};

}  // namespace velmora::morphology
