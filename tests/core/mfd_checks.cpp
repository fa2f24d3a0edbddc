// Checks of multiple-flow-direction routing, cost distance and valley depth
// that Python cannot reach: rasters with a nodata value, the adaptive
// exponent's bounds, the facet method's minimum slope, cost distance's own
// search for sources, the last step of the sweep, and the outputs'
// metadata. Built and run by test_core.py.
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "algorithms/hydrology/fill.hpp"
#include "algorithms/hydrology/mfd.hpp"
#include "algorithms/terrain/cost_distance.hpp"
#include "algorithms/terrain/valley_depth.hpp"
#include "core/raster.hpp"

#include "check.hpp"

using namespace velmora;
using core::Raster;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

Raster<double> grid(std::vector<double> cells, std::size_t rows, std::size_t cols) {
    core::Buffer<double> data(cells.begin(), cells.end());
    auto r = *Raster<double>::from_vec(std::move(data), rows, cols);
    r.set_transform({100.0, 200.0, 2.0, -2.0, 0.0, 0.0});
    return r;
}

// A plane falling east by 1 per column, 5 x 6, cell size 2.
Raster<double> east_plane() {
    std::vector<double> cells;
    for (std::size_t r = 0; r < 5; ++r)
        for (std::size_t c = 0; c < 6; ++c) cells.push_back(10.0 - static_cast<double>(c) + 0.1 * r);
    return grid(cells, 5, 6);
}

bool same(const Raster<double>& a, const Raster<double>& b) {
    if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double x = a.data()[i], y = b.data()[i];
        if (!(x == y || (std::isnan(x) && std::isnan(y)))) return false;
    }
    return true;
}

void nodata_checks() {
    auto dem = east_plane();
    const auto plain = hydrology::flow_accumulation_mfd(dem, 1.1);
    dem.set_nodata(dem(2, 3));  // one cell in the middle of the plane is missing
    for (const auto& acc : {hydrology::flow_accumulation_mfd(dem, 1.1),
                            hydrology::flow_accumulation_mfd_adaptive(dem, {}),
                            hydrology::flow_accumulation_tfga(dem, 1e-8)}) {
        check(acc(2, 3) == 0.0, "a nodata cell holds 0");
        check(acc(2, 4) < plain(2, 4), "a nodata cell passes nothing on");
        check(std::isnan(*acc.nodata()) && acc.transform().origin_x == 100.0, "accumulation metadata");
    }
    const auto angles = hydrology::flow_direction_dinf(dem);
    check(std::isnan(angles(2, 3)), "nodata cells have no direction");
    // The facets towards the missing east neighbour are left out: north-east wins.
    check(angles(2, 2) == std::numbers::pi / 4.0, "facets with a nodata cell are left out");
    check(std::isnan(*angles.nodata()) && angles.transform().pixel_width == 2.0, "direction metadata");

    auto depth = terrain::valley_depth(dem);
    check(depth && std::isnan((*depth)(2, 3)) && std::isnan(*depth->nodata()), "valley depth skips nodata cells");
    auto none = grid({-9999.0, -9999.0}, 1, 2);
    none.set_nodata(-9999.0);
    const auto failed = terrain::valley_depth(none);
    check(!failed && failed.error().message() == "DEM contains no valid elevation data", "all nodata fails");
}

void exponent_checks() {
    // At cell size 1 the adaptive bases are the fixed ones: an exponent held
    // to [2, 2] gives the fixed method with exponent 2.
    auto dem = east_plane();
    dem.set_transform({});
    check(same(hydrology::flow_accumulation_mfd_adaptive(dem, {.convergence = 8.9, .min_exponent = 2.0,
                                                               .max_exponent = 2.0}),
               hydrology::flow_accumulation_mfd(dem, 2.0)),
          "the adaptive exponent stays within its bounds");
    // A minimum slope above every drop leaves no facet and no fallback.
    const auto none = hydrology::flow_accumulation_tfga(dem, 1e9);
    bool zero = true;
    for (const double v : none.data()) zero &= v == 0.0;
    check(zero, "nothing drains below the minimum slope");
}

// Rough terrain of whole and half numbers (many equal elevations, -0 beside
// +0), with NaN holes and a block cut off from the edge by NaN.
Raster<double> rough(std::size_t rows, std::size_t cols, bool moat = true) {
    std::vector<double> cells(rows * cols);
    std::uint64_t state = 12345;
    auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) {
            const double z = std::round((std::sin(0.05 * r) * 8.0 + std::cos(0.03 * c) * 6.0 + next() * 3.0) * 2.0) / 2.0;
            cells[r * cols + c] = z == 0.0 && next() < 0.5 ? -0.0 : z;
            if (next() < 0.02) cells[r * cols + c] = std::nan("");
        }
    for (std::size_t r = 40; r < (moat ? 60 : 40); ++r)
        for (std::size_t c = 40; c < 70; ++c)
            if (r == 40 || r == 59 || c == 40 || c == 69) cells[r * cols + c] = std::nan("");
    return grid(cells, rows, cols);
}

// Whether `listed` holds every valid cell of `filled` once, as framed
// indices, by rising filled level in at most two runs (the second: regions
// cut off by missing cells). The filler floods a grid this tall in parts of
// rows at once, and merges what each part settled.
bool settled_by_rising_level(const Raster<double>& filled, const core::Buffer<std::size_t>& listed) {
    const std::size_t width = filled.cols() + 2;
    std::vector<bool> seen((filled.rows() + 2) * width);
    std::size_t valid = 0, breaks = 0;
    for (const double z : filled.data()) valid += !std::isnan(z);
    double last = -kInf;
    for (const std::size_t f : listed) {
        const std::size_t r = f / width, c = f % width;
        if (r < 1 || c < 1 || r > filled.rows() || c > filled.cols() || seen[f]) return false;
        seen[f] = true;
        const double z = filled(r - 1, c - 1);
        if (std::isnan(z)) return false;
        breaks += z < last;
        last = z;
    }
    return listed.size() == valid && breaks <= 1;
}

void order_checks() {
    // The sweep's order taken from the filler's list equals the sorted one,
    // and a list that is not in rising runs is ignored.
    const auto dem = rough(300, 700);
    core::Buffer<std::size_t> rising;
    const auto filled = hydrology::fill_sinks(dem, 0.01, &rising);
    check(!rising.empty(), "the filler lists the cells it settles");
    check(settled_by_rising_level(filled, rising), "the filler lists each cell once by rising level");
    const auto sorted = hydrology::flow_accumulation_mfd(filled, 1.1);
    check(same(hydrology::flow_accumulation_mfd(filled, 1.1, rising), sorted), "the filler's order is the sweep's");
    core::Buffer<std::size_t> shuffled(rising.rbegin(), rising.rend());
    check(same(hydrology::flow_accumulation_mfd(filled, 1.1, shuffled), sorted), "another list is ignored");
    shuffled.assign(rising.begin(), rising.end() - 1);
    check(same(hydrology::flow_accumulation_mfd(filled, 1.1, shuffled), sorted), "an incomplete list is ignored");
    // One cell twice in place of its successor, at the middle (where the
    // threads' slices meet) and just before it.
    for (const std::size_t at : {rising.size() / 2, rising.size() / 2 - 1}) {
        shuffled.assign(rising.begin(), rising.end());
        shuffled[at] = shuffled[at - 1];
        check(same(hydrology::flow_accumulation_mfd(filled, 1.1, shuffled), sorted), "a list with a cell twice is ignored");
    }
    check(same(hydrology::flow_accumulation_tfga(filled, 1e-8, rising), hydrology::flow_accumulation_tfga(filled, 1e-8)),
          "the facet method sweeps in the same order");
    // Cells equal to the nodata value are outlets of the fill, so listed, but
    // missing cells of the sweep: the threads' slices of the list close up.
    auto with_nodata = dem;
    with_nodata.set_nodata(3.5);
    const auto filled_nodata = hydrology::fill_sinks(with_nodata, 0.01, &rising);
    check(same(hydrology::flow_accumulation_mfd(filled_nodata, 1.1, rising),
               hydrology::flow_accumulation_mfd(filled_nodata, 1.1)),
          "a list with cells the sweep skips");

    // Three runs (the filler's two are merged; more are not its list): the
    // top, middle and bottom thirds of one region's rising list, in that order.
    const auto open = rough(200, 300, false);
    const auto open_filled = hydrology::fill_sinks(open, 0.01, &rising);
    const std::size_t third = rising.size() / 3;
    shuffled.assign(rising.begin() + 2 * static_cast<std::ptrdiff_t>(third), rising.end());
    shuffled.insert(shuffled.end(), rising.begin() + static_cast<std::ptrdiff_t>(third),
                    rising.begin() + 2 * static_cast<std::ptrdiff_t>(third));
    shuffled.insert(shuffled.end(), rising.begin(), rising.begin() + static_cast<std::ptrdiff_t>(third));
    check(same(hydrology::flow_accumulation_mfd(open_filled, 1.1, shuffled),
               hydrology::flow_accumulation_mfd(open_filled, 1.1)),
          "a list of three runs is ignored");
}

void upstream_count_checks() {
    std::vector<double> acc{kInf, 3.0, 1.0, 0.5, 0.0, std::nan(""), -kInf};
    hydrology::upstream_counts(acc);
    const std::vector<double> expected{kInf, 2.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    check(acc == expected, "acc - 1 above 0, else 0, NaN included");
}

void cost_distance_checks() {
    // Without source pairs every cell of cost within 1e-10 of 0 is a source;
    // a tiny negative cost is within that but impassable, so it is skipped.
    const auto cost = grid({5e-11, 2.0, 2.0, 2.0, 2.0, -5e-11}, 2, 3);
    const auto d = terrain::cost_distance(cost, {});
    check(d && (*d)(0, 0) == 0.0 && std::abs((*d)(0, 1) - (1.0 + 2.5e-11)) < 1e-15, "cells of zero cost are the sources");
    check(d && std::isnan((*d)(1, 2)), "an impassable source is skipped");
    check(d && std::isnan(*d->nodata()) && d->transform().origin_y == 200.0, "cost distance metadata");
    const auto none = terrain::cost_distance(grid({1.0, 2.0}, 1, 2), {});
    check(!none && none.error().message() == "Algorithm error: No source cells found for cost distance",
          "no source fails");
    // Several sources, one off the grid: each cell takes the nearest.
    const terrain::SourceCell sources[] = {{0, 0}, {7, 7}, {0, 4}};
    const auto row = terrain::cost_distance(grid({1, 1, 1, 1, 1}, 1, 5), sources);
    check(row && (*row)(0, 1) == 1.0 && (*row)(0, 2) == 2.0 && (*row)(0, 3) == 1.0, "several sources");
}

}  // namespace

int main() {
    nodata_checks();
    exponent_checks();
    upstream_count_checks();
    order_checks();
    cost_distance_checks();
    return exit_status();
}
