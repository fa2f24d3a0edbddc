// Checks of terrain algorithms that the Python functions cannot reach: rasters
// with a nodata value and the compass classes of aspect. Built and run by
// test_core.py; prints one line per failed check and exits non-zero.
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "algorithms/terrain/aspect.hpp"
#include "algorithms/terrain/position.hpp"
#include "algorithms/terrain/vrm.hpp"
#include "core/raster.hpp"

#include "check.hpp"

using namespace velmora;
using core::Buffer;
using core::Raster;

static bool same_cells(const Raster<double>& a, const Raster<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double x = a.data()[i], y = b.data()[i];
        if (!(x == y || (std::isnan(x) && std::isnan(y)))) return false;
    }
    return true;
}

static Raster<double> grid(std::size_t rows, std::size_t cols, double (*f)(double, double)) {
    Buffer<double> cells(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) cells[r * cols + c] = f(double(r), double(c));
    return *Raster<double>::from_vec(std::move(cells), rows, cols);
}

// Cells equal to the nodata value (or within machine epsilon of it) are
// skipped exactly like NaN cells, in whole vector blocks and in the scalar
// cells at the ends of rows.
static void nodata_checks() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto with_nodata = grid(30, 47, [](double r, double c) { return std::sin(r * 0.7) * 40.0 + c * c * 0.1 + r + 500.0; });
    auto with_nan = grid(30, 47, [](double r, double c) { return std::sin(r * 0.7) * 40.0 + c * c * 0.1 + r + 500.0; });
    with_nodata.set_nodata(0.0);
    const std::size_t holes[] = {3 * 47 + 5, 7 * 47 + 20, 12 * 47 + 44, 15 * 47 + 15, 16 * 47 + 16, 22 * 47 + 40};
    for (std::size_t i : holes) {
        with_nodata.mutable_data()[i] = (i % 2) ? 0.0 : 1e-17;
        with_nan.mutable_data()[i] = nan;
    }
    for (std::uint64_t radius : {1, 2, 5}) {
        const std::string r = " radius " + std::to_string(radius);
        check(same_cells(terrain::tpi(with_nodata, radius), terrain::tpi(with_nan, radius)), "tpi nodata" + r);
        check(same_cells(terrain::tri(with_nodata, radius), terrain::tri(with_nan, radius)), "tri nodata" + r);
        check(same_cells(terrain::dev(with_nodata, radius), terrain::dev(with_nan, radius)), "dev nodata" + r);
    }
    for (std::uint64_t radius : {11, 30}) {  // windows summed by the running sums
        const std::string r = " radius " + std::to_string(radius);
        check(same_cells(terrain::tpi(with_nodata, radius), terrain::tpi(with_nan, radius)), "tpi nodata" + r);
        check(same_cells(terrain::dev(with_nodata, radius), terrain::dev(with_nan, radius)), "dev nodata" + r);
    }
    auto out = terrain::tpi(with_nodata, 1);
    check(std::isnan(out.nodata().value_or(0.0)), "tpi output nodata is NaN");
}

static void compass_checks() {
    // Planes falling towards each of the eight directions, clockwise from north.
    struct Plane {
        double east, south, expected;
    } planes[] = {{0, 1, 1}, {-1, 1, 2}, {-1, 0, 3}, {-1, -1, 4}, {0, -1, 5}, {1, -1, 6}, {1, 0, 7}, {1, 1, 8}};
    for (const Plane& p : planes) {
        Buffer<double> cells(25);
        for (std::size_t i = 0; i < 25; ++i) cells[i] = p.east * double(i % 5) + p.south * double(i / 5);
        auto dem = *Raster<double>::from_vec(std::move(cells), 5, 5);
        auto classes = terrain::aspect(dem, terrain::AspectOutput::Compass);
        auto radians = terrain::aspect(dem, terrain::AspectOutput::Radians);
        check(classes(2, 2) == p.expected, "compass class " + std::to_string(int(p.expected)));
        check(classes(0, 0) == -1.0 && classes.nodata() == -1.0, "compass border and nodata");
        check(radians(2, 2) >= 0.0 && radians(2, 2) < 6.283185307179586, "radians in one turn");
    }
}

static void vrm_checks() {
    auto dem = grid(6, 7, [](double r, double c) { return r * c; });
    dem.set_transform({10.0, 20.0, 30.0, -30.0, 0.0, 0.0});
    auto out = terrain::vrm(dem, 1);
    check(out && out->transform().origin_x == 10.0 && out->transform().pixel_width == 30.0, "vrm keeps transform");
    check(out && !out->crs() && std::isnan(out->nodata().value_or(0.0)), "vrm has no crs and NaN nodata");
    auto small = terrain::vrm(grid(2, 9, [](double, double) { return 1.0; }), 0);
    check(!small && small.error().kind() == core::ErrorKind::Algorithm, "vrm refuses 2 rows");
}

int main() {
    nodata_checks();
    compass_checks();
    vrm_checks();
    return exit_status();
}
