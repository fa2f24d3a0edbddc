// Checks of filling and D8 routing that Python cannot reach: rasters with a
// nodata value (whose cells are outlets for the gradient filler, closed for
// the floods, and never receive flow) and the outputs' metadata. Built and
// run by test_core.py.
#include <cmath>
#include <string>

#include "algorithms/hydrology/fill.hpp"
#include "algorithms/hydrology/flow.hpp"
#include "algorithms/hydrology/priority_flood.hpp"
#include "core/raster.hpp"

#include "check.hpp"

using namespace velmora;
using core::Raster;

namespace {

// A 5 x 5 bowl: ring 10, inside 6, centre 5, and one cell set to `hole`.
Raster<double> bowl(double hole) {
    core::Buffer<double> cells(25, 10.0);
    for (std::size_t r = 1; r < 4; ++r)
        for (std::size_t c = 1; c < 4; ++c) cells[r * 5 + c] = 6.0;
    cells[12] = 5.0;
    cells[13] = hole;
    auto dem = *Raster<double>::from_vec(std::move(cells), 5, 5);
    dem.set_transform({100.0, 200.0, 2.0, -2.0, 0.0, 0.0});
    return dem;
}

void nodata_checks() {
    auto dem = bowl(-9999.0);
    // Without a nodata value the low cell is a pit like any other.
    const auto plain = hydrology::fill_sinks(dem, 0.01);
    check(plain(2, 3) > 10.0 && plain(2, 2) > 10.0, "a low cell without nodata is filled");
    dem.set_nodata(-9999.0);
    // With it, it is an outlet: it keeps its value and the bowl drains into it.
    const auto filled = hydrology::fill_sinks(dem, 0.01);
    check(filled(2, 3) == -9999.0 && filled(2, 2) == 5.0 && filled(1, 1) == 6.0, "nodata cells are outlets");
    check(filled.nodata() == -9999.0 && filled.transform().origin_x == 100.0, "filled metadata");
    // The floods never reach it: the bowl fills to its rim.
    const auto flooded = hydrology::priority_flood(dem, 0.0);
    check(flooded(2, 3) == -9999.0 && flooded(2, 2) == 10.0 && flooded(1, 1) == 10.0, "floods pass nodata cells by");
    check(flooded.nodata() == -9999.0, "flooded metadata");
    // No flow into it, none out of it.
    const auto codes = hydrology::flow_direction(dem);
    check(codes(2, 3) == 0 && codes(2, 2) == 0, "nodata cells neither drain nor receive");
    // Ring cells next to it drain elsewhere (west, south-west and north-west
    // would lead into it).
    check(codes(2, 4) != 5 && codes(1, 4) != 6 && codes(3, 4) != 4, "edge cells never drain into a nodata cell");
    // A nodata centre above all its neighbours still has no code.
    auto peak = *Raster<double>::from_vec(core::Buffer<double>(9, 1.0), 3, 3);
    peak.mutable_data()[4] = 9999.0;
    peak.set_nodata(9999.0);
    check(hydrology::flow_direction(peak)(1, 1) == 0, "a nodata centre gets code 0");
    check(codes.nodata() == 0.0 && codes.transform().pixel_width == 2.0, "direction metadata");
    const auto acc = hydrology::flow_accumulation(codes);
    check(!acc.nodata() && acc.transform().origin_y == 200.0, "accumulation metadata");
}

}  // namespace

int main() {
    nodata_checks();
    return exit_status();
}
