// Checks of the morphology that the Python functions cannot reach: the
// neighbourhood shapes, the cross, disk and custom elements with their
// validation, and rasters with a nodata value. Built and run by
// test_core.py; prints one line per failed check and exits non-zero.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/morphology/morphology.hpp"
#include "core/neighborhood.hpp"
#include "core/raster.hpp"

#include "check.hpp"

using namespace velmora;
using core::Buffer;
using core::Neighborhood;
using core::Offset;
using core::Raster;
using morphology::StructuringElement;

namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Compares the shape and then every cell exactly, and counts two NaNs as equal because x == y is
// false for NaN.
bool same_cells(const Raster<double>& a, const Raster<double>& b) {
    if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double x = a.data()[i], y = b.data()[i];
        if (!(x == y || (std::isnan(x) && std::isnan(y)))) return false;
    }
    return true;
}

// Also returns true for an empty raster, since the loop then finds no cell that is not NaN.
bool all_nan(const Raster<double>& a) {
    for (double v : a.data())
        if (!std::isnan(v)) return false;
    return true;
}

// Rough values with ties and a few NaN cells.
Raster<double> sample(std::size_t rows, std::size_t cols) {
    Buffer<double> cells(rows * cols);
    // The floor turns the wave sum into whole numbers, so neighbouring cells often tie. For
    // example, cell 0 gives floor(0 + 7) = 7.
    for (std::size_t i = 0; i < cells.size(); ++i)
        cells[i] = std::floor(std::sin(double(i) * 0.37) * 20.0 + std::cos(double(i) * 0.011) * 7.0);
    // Cells 13, 110, 207 and every 97th after them become NaN, so some windows hold a missing cell
    // and others do not.
    for (std::size_t i = 13; i < cells.size(); i += 97) cells[i] = kNan;
    return *Raster<double>::from_vec(std::move(cells), rows, cols);
}

// The definition, cell by cell, over the element's offsets.
Raster<double> brute(const Raster<double>& x, const StructuringElement& se, bool max) {
    // h is the element's half width. Every cell closer than h to an edge keeps the NaN the output
    // starts with, because the loops run only from h to rows − h.
    const auto h = static_cast<std::ptrdiff_t>(se.half_width());
    const auto offsets = StructuringElement::offsets(se);
    const auto rows = static_cast<std::ptrdiff_t>(x.rows()), cols = static_cast<std::ptrdiff_t>(x.cols());
    Buffer<double> out(x.size(), kNan);
    for (std::ptrdiff_t r = h; r < rows - h; ++r)
        for (std::ptrdiff_t c = h; c < cols - h; ++c) {
            // A missing centre blanks the cell even when the element's offsets leave the centre
            // out; the ring check below relies on this.
            if (std::isnan(x(r, c))) continue;
            // The scan starts from the identity of the extreme, so an element with no offsets
            // leaves +inf for erosion and −inf for dilation.
            double m = max ? -kInf : kInf;
            for (const Offset& o : offsets) {
                const double v = x(r + o.dr, c + o.dc);
                // One missing cell under the element makes the whole result NaN and ends the scan
                // for that cell.
                if (std::isnan(v)) {
                    m = kNan;
                    break;
                }
                m = max ? std::max(m, v) : std::min(m, v);
            }
            out[r * cols + c] = m;
        }
    return *Raster<double>::from_vec(std::move(out), x.rows(), x.cols());
}

// Returns the validation message, or an empty string when validate reports no error, so the valid
// case can be tested with empty().
std::string message(const StructuringElement& se) {
    const auto error = StructuringElement::validate(se);
    return error ? error->message() : "";
}

void neighbourhood_checks() {
    // The UINT64_MAX limits let the full neighbourhood through. Offsets come row by row, so the 3
    // × 3 Moore set starts at (−1, −1) and has its centre at index 4.
    const auto moore = Neighborhood::moore().offsets(UINT64_MAX, UINT64_MAX);
    check(moore.size() == 9 && moore.front() == Offset{-1, -1} && moore[4] == Offset{0, 0}, "moore");
    const std::vector<Offset> plus{{-1, 0}, {0, -1}, {0, 0}, {0, 1}, {1, 0}};
    check(Neighborhood::von_neumann().offsets(UINT64_MAX, UINT64_MAX) == plus, "von neumann order");
    check(Neighborhood::window5x5().offsets(UINT64_MAX, UINT64_MAX).size() == 25, "5x5");
    // square(3) reaches 3 cells each way, giving (2·3 + 1)² = 49 offsets, just as the 5 × 5 window
    // gives 25.
    check(Neighborhood::square(3).offsets(UINT64_MAX, UINT64_MAX).size() == 49, "square 3");
    // Radius 2: the 5 x 5 square without its four corners and the cells
    // beside them at distance sqrt(5).
    const auto circle = Neighborhood::circle(2).offsets(UINT64_MAX, UINT64_MAX);
    const std::vector<Offset> disk2{{-2, 0}, {-1, -1}, {-1, 0}, {-1, 1}, {0, -2}, {0, -1}, {0, 0},
                                    {0, 1},  {0, 2},   {1, -1}, {1, 0},  {1, 1},  {2, 0}};
    check(circle == disk2, "circle 2");
    // A radius of 5 gives 81 offsets, the count of dr² + dc² ≤ 25. This matches the radius 2 list
    // above, which holds exactly the 13 offsets with dr² + dc² ≤ 4.
    check(Neighborhood::circle(5).offsets(UINT64_MAX, UINT64_MAX).size() == 81, "circle 5");
    // Huge radii keep only what a grid can reach, in the same order.
    const auto clipped = Neighborhood::square(UINT64_MAX).offsets(2, 1);
    // The limits cap the reach at 2 rows and 1 column, so the result has 5 × 3 = 15 offsets,
    // running from (−2, −1) to (2, 1).
    check(clipped.size() == 15 && clipped.front() == Offset{-2, -1} && clipped.back() == Offset{2, 1}, "square clip");
    // A circle of radius 2^63 covers the whole 7 × 7 reach allowed by limits of 3 and 3, so all 49
    // offsets remain.
    const auto far = Neighborhood::circle(std::uint64_t{1} << 63).offsets(3, 3);
    check(far.size() == 49, "circle clip");
}

void element_checks() {
    // Messages are compared verbatim. Radius 0 is refused for cross, and disk and square must
    // refuse it with the same text.
    check(message(StructuringElement::cross(0)) ==
              "Invalid parameter: radius = 0 (structuring element radius must be at least 1)",
          "cross radius 0");
    check(message(StructuringElement::disk(0)) == message(StructuringElement::square(0)), "disk radius 0");
    check(message(StructuringElement::custom({})) ==
              "Invalid parameter: custom_mask = empty (custom mask must not be empty)",
          "empty mask");
    check(message(StructuringElement::custom({{true, true}, {true, true}})) ==
              "Invalid parameter: custom_mask = 2x2 (custom mask size must be odd)",
          "even mask");
    // The first row, of length 3, sets the expected size. The second row, of length 2, is the one
    // reported, so the short rows after it never show up.
    check(message(StructuringElement::custom({{true, true, true}, {true, true}, {true}})) ==
              "Invalid parameter: custom_mask = row length 2 (custom mask must be square (expected 3))",
          "ragged mask: first short row");
    // A 1 × 1 mask is the smallest valid one and yields no message.
    check(message(StructuringElement::custom({{true}})).empty(), "1x1 mask");

    const auto cross = StructuringElement::offsets(StructuringElement::cross(3));
    // cross(3) holds the centre plus 3 cells on each of four arms, 1 + 4·3 = 13 offsets, and it
    // lists the centre first.
    check(cross.size() == 13 && cross.front() == Offset{0, 0}, "cross offsets");
    const auto custom = StructuringElement::offsets(
        StructuringElement::custom({{false, true, false}, {false, false, true}, {true, false, false}}));
    // A custom mask lists its true cells row by row relative to the centre: mask cell (0,1)
    // becomes (−1,0), (1,2) becomes (0,1) and (2,0) becomes (1,−1).
    check(custom == std::vector<Offset>{{-1, 0}, {0, 1}, {1, -1}}, "custom offsets row-major");

    // erode / dilate with the other elements against the definition.
    const auto x = sample(37, 53);
    // The elements cover radii 1 to 7 and an asymmetric custom mask without its centre. disk(7)
    // has h = 7 and still leaves an interior in the 37 × 53 grid.
    const StructuringElement elements[] = {
        StructuringElement::cross(1), StructuringElement::cross(4), StructuringElement::disk(1),
        StructuringElement::disk(3),  StructuringElement::disk(7),
        StructuringElement::custom({{true, false, false}, {false, false, false}, {false, true, true}}),
    };
    int i = 0;
    for (const auto& se : elements) {
        // Each failure message carries the element's index in the array, so it names the element
        // that failed.
        const std::string n = " element " + std::to_string(i++);
        check(same_cells(*morphology::erode(x, se), brute(x, se, false)), "erode" + n);
        check(same_cells(*morphology::dilate(x, se), brute(x, se, true)), "dilate" + n);
    }
    // A custom mask without its centre still blanks a missing centre; one
    // without any cell gives the identity of the extreme.
    auto holes = sample(9, 9);
    // Cell (4,4), the centre of the 9 × 9 grid, is made missing.
    holes.mutable_data()[4 * 9 + 4] = kNan;
    const auto ring = StructuringElement::custom({{true, true, true}, {true, false, true}, {true, true, true}});
    check(std::isnan((*morphology::erode(holes, ring))(4, 4)), "missing centre outside the element");
    const auto none = StructuringElement::custom({{false, false, false}, {false, false, false}, {false, false, false}});
    const auto eroded = *morphology::erode(holes, none);
    const auto dilated = *morphology::dilate(holes, none);
    // Cell (2,3) has a present centre, so the all-false mask leaves the identities +inf and −inf
    // there. Cell (0,3) lies on the border row within half width 1, so it stays NaN.
    check(eroded(2, 3) == kInf && dilated(2, 3) == -kInf && std::isnan(eroded(4, 4)) && std::isnan(eroded(0, 3)),
          "empty element");
    // opening validates its element like erode and dilate do, so the empty mask yields no value.
    check(!morphology::opening(holes, StructuringElement::custom({})).has_value(), "composites validate");
}

// Every element larger than the grid gives the all-NaN raster at once,
// without building its offsets.
void huge_element_checks() {
    // With 40 rows, radius 20 spans 41 rows, one more than the grid; it is the smallest radius
    // that is too large.
    const auto x = sample(40, 60);
    const auto start = std::chrono::steady_clock::now();
    // Four radii times three element kinds make twelve erosions and twelve black hats.
    for (std::uint64_t radius : {std::uint64_t{20}, std::uint64_t{1} << 32, std::uint64_t{1} << 63, UINT64_MAX}) {
        for (const auto& se : {StructuringElement::square(radius), StructuringElement::cross(radius),
                               StructuringElement::disk(radius)}) {
            const auto out = morphology::erode(x, se);
            // The output keeps the input's 40 × 60 shape even though every cell is NaN.
            check(out && all_nan(*out) && out->rows() == 40 && out->cols() == 60, "huge radius all NaN");
            check(all_nan(*morphology::black_hat(x, se)), "huge radius black hat");
        }
    }
    // A 41 × 41 all-true mask is one row taller than the 40-row grid.
    std::vector<std::vector<bool>> wide(41, std::vector<bool>(41, true));
    check(all_nan(*morphology::dilate(x, StructuringElement::custom(wide))), "mask taller than the grid");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The half-second budget covers all the calls above, so it passes only if none of them
    // enumerates a huge offset list.
    check(seconds < 0.5, "huge elements take no time");
}

// A nodata value marks missing cells exactly as NaN does; the outputs carry
// NaN as nodata and the input's georeferencing.
void nodata_checks() {
    auto with_nan = sample(31, 45);
    auto with_nodata = sample(31, 45);
    with_nodata.set_nodata(-9999.0);
    for (std::size_t i = 0; i < with_nodata.size(); ++i)
        if (std::isnan(with_nodata.data()[i])) with_nodata.mutable_data()[i] = (i % 2) ? -9999.0 : -9999.0 + 1e-13;
    // Radius 9 gives a 19-cell window, which still fits inside the 31 × 45 grid.
    for (std::uint64_t r : {1, 2, 9}) {
        const auto se = StructuringElement::square(r);
        const std::string n = " radius " + std::to_string(r);
        // The nodata input must match the NaN input cell for cell, including where the NaNs fall.
        check(same_cells(*morphology::erode(with_nodata, se), *morphology::erode(with_nan, se)), "erode nodata" + n);
        check(same_cells(*morphology::top_hat(with_nodata, se), *morphology::top_hat(with_nan, se)),
              "top hat nodata" + n);
        check(same_cells(*morphology::black_hat(with_nodata, se), *morphology::black_hat(with_nan, se)),
              "black hat nodata" + n);
        const auto disk = StructuringElement::disk(r);
        check(same_cells(*morphology::dilate(with_nodata, disk), *morphology::dilate(with_nan, disk)),
              "disk nodata" + n);
    }
    core::GeoTransform t;
    t.origin_x = 500.0;
    t.pixel_width = 30.0;
    with_nan.set_transform(t);
    const auto out = *morphology::gradient(with_nan, StructuringElement::square(1));
    // The output's nodata must be NaN even though the input set none, and the two transform values
    // set above must carry over.
    check(out.nodata() && std::isnan(*out.nodata()) && out.transform().origin_x == 500.0 &&
              out.transform().pixel_width == 30.0,
          "metadata");
}

}  // namespace

int main() {
    neighbourhood_checks();
    element_checks();
    huge_element_checks();
    nodata_checks();
    return exit_status();
}
