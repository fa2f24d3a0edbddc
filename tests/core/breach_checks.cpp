// Compiled checks of breaching's limits and of what Python cannot reach: the
// depth and length limits, breaching without the final flood, and a nodata
// value.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/hydrology/breach.hpp"
#include "check.hpp"

using namespace velmora;

namespace {

constexpr double kNoDepthLimit = std::numeric_limits<double>::max();
constexpr std::uint64_t kNoLengthLimit = std::numeric_limits<std::uint64_t>::max();

core::Raster<double> grid(std::size_t rows, std::size_t cols, double value) {
    return *core::Raster<double>::from_vec(core::Buffer<double>(rows * cols, value), rows, cols);
}

void set(core::Raster<double>& r, std::size_t row, std::size_t col, double v) {
    r.mutable_data()[row * r.cols() + col] = v;
}

bool same(const core::Raster<double>& a, const core::Raster<double>& b) {
    if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double x = a.data()[i], y = b.data()[i];
        if (!(x == y || (std::isnan(x) && std::isnan(y)))) return false;
    }
    return true;
}

// A pit of 5 behind a rim of 8, then an interior cell of 1 lower than the
// pit, then down to the edge. Breaching lowers the rim by 5 - (5 + (1 - 5)/3).
core::Raster<double> pit_behind_rim() {
    auto dem = grid(5, 7, 20.0);
    const double row[] = {5.0, 8.0, 1.0, 0.5, 0.0};
    for (std::size_t c = 0; c < 5; ++c) set(dem, 2, 2 + c, row[c]);
    return dem;
}

void depth_limit() {
    const auto dem = pit_behind_rim();
    const double target = 5.0 + (1.0 / 3.0) * (1.0 - 5.0);
    const double drop = 8.0 - target;
    auto breached = dem;
    set(breached, 2, 3, target);
    // Left alone, the pit is raised by the flood to spill over the rim.
    auto flooded = dem;
    set(flooded, 2, 2, 8.0 + 1e-5);
    struct Case {
        double max_depth;
        bool lowered;
    };
    for (const Case c : {Case{kNoDepthLimit, true}, Case{drop, true}, Case{std::nextafter(drop, 0.0), false},
                         Case{0.0, false}, Case{-1.0, false}, Case{std::numeric_limits<double>::quiet_NaN(), false}}) {
        for (const bool fill : {false, true}) {
            const auto out = hydrology::breach_depressions(dem, c.max_depth, kNoLengthLimit, fill);
            check(same(out, c.lowered ? breached : fill ? flooded : dem),
                  "max_depth " + std::to_string(c.max_depth) + " fill " + std::to_string(fill));
        }
    }
}

void length_limit() {
    // The outlet lies two steps from the pit: a search limited to one step
    // expands the pit but not the rim, and finds nothing.
    const auto dem = pit_behind_rim();
    auto breached = dem;
    set(breached, 2, 3, 5.0 + (1.0 / 3.0) * (1.0 - 5.0));
    for (const std::uint64_t length : {std::uint64_t{0}, std::uint64_t{1}})
        check(same(hydrology::breach_depressions(dem, kNoDepthLimit, length, false), dem),
              "max_length " + std::to_string(length) + " leaves the pit");
    for (const std::uint64_t length : {std::uint64_t{2}, std::uint64_t{3}, kNoLengthLimit})
        check(same(hydrology::breach_depressions(dem, kNoDepthLimit, length, false), breached),
              "max_length " + std::to_string(length) + " breaches");
}

void rising_profile_without_flood() {
    // The cheapest way out climbs to the ring: without the flood the path
    // keeps its straight rising profile and the ring cell is lowered onto it.
    auto dem = grid(5, 5, 10.0);
    set(dem, 2, 2, 1.0);
    set(dem, 2, 3, 6.0);
    set(dem, 2, 4, 8.0);
    auto expected = dem;
    set(expected, 2, 3, 1.0 + (1.0 / 3.0) * (8.0 - 1.0));
    set(expected, 2, 4, 1.0 + (2.0 / 3.0) * (8.0 - 1.0));
    check(same(hydrology::breach_depressions(dem, kNoDepthLimit, kNoLengthLimit, false), expected),
          "rising profile to the ring");
}

void nodata_cells() {
    // Nodata cells beside the rim would be outlets as cheap as the cell of 1
    // beyond it, and far lower; they are never entered nor changed, so the
    // rim is lowered towards the cell of 1 alone.
    auto dem = pit_behind_rim();
    set(dem, 1, 4, -9999.0);
    set(dem, 3, 4, -9999.0);
    dem.set_nodata(-9999.0);
    core::GeoTransform t;
    t.origin_x = 500.0;
    t.pixel_width = 30.0;
    t.pixel_height = -30.0;
    dem.set_transform(t);
    auto expected = dem;
    set(expected, 2, 3, 5.0 + (1.0 / 3.0) * (1.0 - 5.0));
    const auto out = hydrology::breach_depressions(dem, kNoDepthLimit, kNoLengthLimit, true);
    check(same(out, expected), "nodata cells are walls");
    check(out.nodata() == dem.nodata(), "nodata value carried over");
    check(out.transform().origin_x == 500.0 && out.transform().pixel_width == 30.0, "transform carried over");
}

}  // namespace

int main() {
    depth_limit();
    length_limit();
    rising_profile_without_flood();
    nodata_cells();
    return exit_status();
}
