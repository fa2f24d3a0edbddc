// Checks of the D8 network algorithms that the Python functions cannot reach:
// several pour points, hand-made cycles under HAND, mismatched rasters,
// nodata values and the metadata of the outputs. Built and run by
// test_hydrology_networks.py.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/hydrology/flow_path.hpp"
#include "algorithms/hydrology/hand.hpp"
#include "algorithms/hydrology/streams.hpp"
#include "algorithms/hydrology/watershed.hpp"
#include "algorithms/terrain/twi.hpp"
#include "core/raster.hpp"

#include "check.hpp"

using namespace velmora;
using core::Raster;

// Builds a raster from a flat row-major list and gives it a fixed transform, which georeferenced
// later looks for.
template <class T>
static Raster<T> grid(std::size_t rows, std::size_t cols, std::vector<T> values) {
    core::Buffer<T> data(values.begin(), values.end());
    auto r = *Raster<T>::from_vec(std::move(data), rows, cols);
    r.set_transform({100.0, 200.0, -30.0, 30.0, 0.0, 0.0});
    return r;
}

static bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Compares every cell, converted to double, with the expected list. A difference in size fails
// first.
template <class T>
static bool values_are(const Raster<T>& r, const std::vector<double>& expected) {
    if (r.size() != expected.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (!same(static_cast<double>(r.data()[i]), expected[i])) return false;
    return true;
}

// Checks only two of the transform values that grid sets: origin_x 100 and pixel_width −30.
static bool georeferenced(const auto& r) { return r.transform().origin_x == 100.0 && r.transform().pixel_width == -30.0; }

static void watershed_checks() {
    // Every cell has code 1, and the labels below show flow running east along the row towards
    // (0,5).
    const auto east = grid<std::uint8_t>(1, 6, {1, 1, 1, 1, 1, 1});
    // Numbers follow the list; a point off the grid keeps its number; the
    // upstream point keeps its own area.
    const std::vector<hydrology::CellIndex> points{{0, 5}, {9, 9}, {0, 2}};
    // Labels come from the list positions 1, 2 and 3. Point (9,9) takes 2 but labels nothing.
    // Cells 0–2 drain to (0,2) and take 3, and cells 3–5 reach (0,5) and take 1.
    const auto labels = hydrology::watershed(east, points);
    check(values_are(labels, {3, 3, 3, 1, 1, 1}), "pour points 1 and 3 on one path");
    check(georeferenced(labels), "watershed keeps the georeferencing");
    // With no points given, the single outlet labels all six cells 1.
    check(values_are(hydrology::watershed(east, {}), {1, 1, 1, 1, 1, 1}), "one outlet");
    const std::vector<hydrology::CellIndex> twice{{0, 3}, {0, 3}};
    // The second entry's label 2 overwrites the first. Cells 4 and 5 lie below (0,3), so they stay
    // 0.
    check(values_are(hydrology::watershed(east, twice), {2, 2, 2, 2, 0, 0}), "a repeated point keeps its last number");
    const std::vector<hydrology::CellIndex> outside{{1, 0}, {0, 6}};
    check(values_are(hydrology::watershed(east, outside), {0, 0, 0, 0, 0, 0}), "points off the grid");
    // A 0 × 4 grid yields an empty label raster.
    check(hydrology::watershed(grid<std::uint8_t>(0, 4, {}), points).size() == 0, "empty grid");
}

static void hand_checks() {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // (0,0) -> (0,1) -> (1,1) -> (1,0) -> (0,0) is a cycle and (0,2) runs into
    // it; (1,2) -> (1,3) -> (0,3), the only stream cell.
    const auto dem = grid<double>(2, 4, {5, 6, 7, 2, 8, 9, 4, 3});
    // Read against the cycle described above, codes 1, 7, 5 and 3 step east, south, west and
    // north.
    const auto fdir = grid<std::uint8_t>(2, 4, {1, 7, 5, 0, 3, 5, 1, 3});
    // Only (0,3) reaches the threshold of 5, so it is the one stream cell.
    const auto acc = grid<double>(2, 4, {0, 0, 0, 10, 0, 0, 0, 0});
    const auto h = hydrology::hand(dem, fdir, acc, 5.0);
    // (1,2) at 4 drains through (1,3) to the stream at 2, giving 2, and (1,3) at 3 gives 1. The
    // four cycle cells and (0,2) never reach a stream, so they stay NaN.
    check(h && values_are(*h, {nan, nan, nan, 0, nan, nan, 2, 1}), "a cycle and the path into it stay unresolved");
    check(h && georeferenced(*h) && h->nodata() && std::isnan(*h->nodata()), "HAND metadata");

    // Cells equal to the nodata value: no walk starts there, but one passes.
    auto holes = grid<double>(1, 4, {-9999, 7, -9999, 1});
    holes.set_nodata(-9999.0);
    const auto row = grid<std::uint8_t>(1, 4, {0, 1, 1, 0});
    const auto h2 = hydrology::hand(holes, row, grid<double>(1, 4, {0, 0, 1, 2}), 2.0);
    // (0,1) at 7 walks through the nodata cell (0,2) to the stream (0,3) at 1, so 7 − 1 = 6.
    check(h2 && values_are(*h2, {nan, 6, 0, 0}), "nodata cells");
    // A nodata cell with a code of its own still starts no walk.
    auto dry = grid<double>(1, 4, {-9999, 7, 5, 1});
    dry.set_nodata(-9999.0);
    const auto h4 = hydrology::hand(dry, grid<std::uint8_t>(1, 4, {1, 1, 1, 0}), grid<double>(1, 4, {0, 1, 2, 3}), 3.0);
    // (0,2) at 5 gives 5 − 1 = 4. (0,0) has code 1 but stays NaN because its value is the nodata
    // value.
    check(h4 && values_are(*h4, {nan, 6, 4, 0}), "no walk from a nodata cell");

    // A stream cell without an elevation gives no height to what drains into it.
    const auto h3 = hydrology::hand(grid<double>(1, 3, {5, nan, 1}), grid<std::uint8_t>(1, 3, {1, 0, 0}),
                                    grid<double>(1, 3, {0, 9, 9}), 5.0);
    // (0,1) is a stream cell with a NaN elevation, so (0,0), which drains into it, gets 5 − NaN =
    // NaN.
    check(h3 && values_are(*h3, {nan, nan, 0}), "a NaN difference stays NaN");

    const auto wide = grid<std::uint8_t>(2, 5, std::vector<std::uint8_t>(10, 0));
    const auto tall = grid<double>(3, 4, std::vector<double>(12, 0.0));
    auto bad = hydrology::hand(dem, wide, tall, 1.0);
    // Both rasters are the wrong size, yet only the directions' size is reported, which shows the
    // directions are checked before the accumulation.
    check(!bad && bad.error().kind() == core::ErrorKind::SizeMismatch &&
              bad.error().message() == "Raster size mismatch: expected (2, 4), got (2, 5)",
          "HAND checks the directions first");
    bad = hydrology::hand(dem, fdir, tall, 1.0);
    check(!bad && bad.error().message() == "Raster size mismatch: expected (2, 4), got (3, 4)",
          "then the accumulation");
}

static void twi_checks() {
    const auto acc = grid<double>(1, 3, {0, 99, NAN});
    const auto slope = grid<double>(1, 3, {0.0, 0.5, 0.5});
    // The catchment area is (acc + 1) · 30, so acc 0 gives 30 and acc 99 gives 3000. A slope of 0
    // becomes 0.001 before the tangent is taken, and a NaN accumulation stays NaN.
    const auto t = terrain::twi(acc, slope);
    // The cell size comes from |pixel_width| of the accumulation.
    check(t && values_are(*t, {std::log(30.0 / std::tan(0.001)), std::log(3000.0 / std::tan(0.5)), NAN}),
          "TWI values");
    check(t && georeferenced(*t) && t->nodata() && std::isnan(*t->nodata()), "TWI metadata");
    const auto bad = terrain::twi(acc, grid<double>(3, 1, {0, 0, 0}));
    // The message reports the accumulation's size as the expected one.
    check(!bad && bad.error().message() == "Raster size mismatch: expected (1, 3), got (3, 1)", "TWI sizes");
}

static void output_metadata_checks() {
    const auto fdir = grid<std::uint8_t>(1, 3, {1, 1, 0});
    const auto mask = grid<std::uint8_t>(1, 3, {1, 0, 1});
    const auto order = hydrology::strahler_order(fdir, mask);
    // Strahler output uses 0 as nodata rather than NaN.
    check(order && georeferenced(*order) && order->nodata() == 0.0, "Strahler metadata");
    const auto length = hydrology::flow_path_length(fdir);
    check(georeferenced(length) && length.nodata() && std::isnan(*length.nodata()), "flow path metadata");
    const auto streams = hydrology::stream_network(grid<double>(1, 3, {0, 5, 1}), 1.0);
    // With a threshold of 1, accumulations 5 and 1 become streams and 0 does not, so a cell equal
    // to the threshold counts as reaching it.
    check(values_are(streams, {0, 1, 1}) && georeferenced(streams) && streams.nodata() == 0.0, "stream metadata");
    // An empty direction grid yields an empty length raster.
    check(hydrology::flow_path_length(grid<std::uint8_t>(0, 0, {})).size() == 0, "empty flow path grid");
}

int main() {
    watershed_checks();
    hand_checks();
    twi_checks();
    output_metadata_checks();
    return exit_status();
}
