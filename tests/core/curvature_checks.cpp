// Checks of the curvature, convergence and surface-area algorithms that the
// Python functions cannot reach (other derivative schemes, the simplified
// forms, nodata values, unequal pixel sides, radius errors). Built and run by
// test_curvature.py; prints one line per failed check and exits non-zero.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "algorithms/terrain/convergence.hpp"
#include "algorithms/terrain/curvature.hpp"
#include "algorithms/terrain/curvature_advanced.hpp"
#include "algorithms/terrain/surface_area_ratio.hpp"
#include "core/window.hpp"

#include "check.hpp"

using namespace velmora;
using core::Raster;

static bool near(double a, double b) { return std::abs(a - b) <= 1e-14 * std::max(1.0, std::abs(b)); }

static Raster<double> raster(std::initializer_list<double> cells, std::size_t rows, std::size_t cols,
                             double width = 1.0, double height = -1.0) {
    auto r = *Raster<double>::from_vec(core::Buffer<double>(cells.begin(), cells.end()), rows, cols);
    r.set_transform({0.0, 0.0, width, height, 0.0, 0.0});
    return r;
}

// One window whose two derivative schemes disagree:
//   Zevenbergen-Thorne p = 2.5, q = 0.5, r = 3, t = -3, s = -0.5;
//   Evans-Young r = 7/3, t = -11/3.
static Raster<double> skewed() { return raster({1, 2, 4, 2, 3, 7, 0, 1, 5}, 3, 3); }

static double centre(const Raster<double>& r) { return r(1, 1); }

static void curvature_checks() {
    using terrain::CurvatureType, terrain::DerivativeMethod;
    const auto zt = static_cast<DerivativeMethod>(1);
    auto run = [](const Raster<double>& dem, CurvatureType type, DerivativeMethod method, bool simplified,
                  double scale = 1.0) {
        return centre(terrain::curvature(dem, {.cell_scale = scale, .ctype = type, .method = method,
                                               .simplified = simplified}));
    };
    const auto dem = skewed();
    const double g = 6.5;
    check(near(run(dem, CurvatureType::Profile, zt, true), -16.75 / g), "simplified profile, ZT");
    check(near(run(dem, CurvatureType::Plan, zt, true), 16.75 / g), "simplified plan, ZT");
    check(near(run(dem, CurvatureType::General, zt, false), 16.75 / (15.0 * std::sqrt(7.5))), "full general, ZT");
    check(near(run(dem, CurvatureType::General, zt, true), 0.0), "simplified general, ZT");
    // Every code but 1 selects Evans-Young.
    for (int code : {0, 2, 7, 255})
        check(near(run(dem, CurvatureType::General, static_cast<DerivativeMethod>(code), true), 2.0 / 3.0),
              "simplified general, EY, method code " + std::to_string(code));
    // The scale multiplies the cell size.
    auto wide = raster({1, 2, 4, 2, 3, 7, 0, 1, 5}, 3, 3, 2.0, -2.0);
    check(run(dem, CurvatureType::Profile, zt, false, 2.0) == run(wide, CurvatureType::Profile, zt, false),
          "cell_scale 2 equals cell size 2");

    // A centre equal to nodata is missing; a neighbour equal to it is not.
    auto masked = skewed();
    masked.set_nodata(3.0);
    check(std::isnan(run(masked, CurvatureType::General, zt, false)), "nodata centre is missing");
    masked.set_nodata(7.0);
    check(run(masked, CurvatureType::General, zt, false) == run(dem, CurvatureType::General, zt, false),
          "nodata neighbour still counts");
}

static void advanced_checks() {
    auto bad = terrain::advanced_curvatures(skewed(), static_cast<terrain::AdvancedCurvatureType>(14));
    check(!bad && bad.error().kind() == core::ErrorKind::InvalidParameter, "selector 14 is refused");
}

static void sar_checks() {
    const auto dem = skewed();
    auto zero = terrain::surface_area_ratio(dem, 0);
    check(!zero && zero.error().kind() == core::ErrorKind::Other && zero.error().message() == "SAR radius must be >= 1",
          "SAR radius 0");
    for (std::uint64_t radius : {std::uint64_t{2}, std::uint64_t{3}, UINT64_MAX}) {
        auto big = terrain::surface_area_ratio(dem, radius);
        check(!big && big.error().kind() == core::ErrorKind::Other &&
                  big.error().message() == "Currently only radius=1 (3x3 window) is supported for SAR",
              "SAR radius " + std::to_string(radius));
    }
    // Unequal pixel sides: a plane z = 0.5 x + 2 y (x east, y north) over
    // 2 x 3 pixels has ratio sqrt(1 + 0.25 + 4) everywhere.
    std::vector<double> cells;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) cells.push_back(0.5 * (2.0 * c) + 2.0 * (-3.0 * r));
    auto plane = *Raster<double>::from_vec(core::Buffer<double>(cells.begin(), cells.end()), 3, 3);
    plane.set_transform({0.0, 0.0, 2.0, -3.0, 0.0, 0.0});
    check(near(centre(*terrain::surface_area_ratio(plane, 1)), std::sqrt(5.25)), "SAR with 2 x 3 pixels");
    // Here neighbours equal to nodata are missing too.
    auto masked = skewed();
    masked.set_nodata(5.0);
    check(std::isnan(centre(*terrain::surface_area_ratio(masked, 1))), "SAR nodata neighbour");
}

static void convergence_checks() {
    // A centre equal to the nodata value is missing, as in every window
    // algorithm; neighbours are tested for NaN only, so cells equal to the
    // nodata value still give their aspects to the cells around them.
    auto dem = raster({0, 0, 0, 0, 0,  0, 1, 2, 1, 0,  0, 2, 4, 2, 0,  0, 1, 2, 1, 0,  0, 0, 0, 0, 0}, 5, 5);
    const auto plain = *terrain::convergence_index(dem, 1);
    check(std::isfinite(plain(1, 1)) && std::isfinite(plain(2, 2)), "convergence index without nodata");
    dem.set_nodata(1.0 + 1e-17);
    const auto masked = *terrain::convergence_index(dem, 1);
    check(std::isnan(masked(1, 1)), "convergence index of a nodata centre is NaN");
    check(masked(2, 2) == plain(2, 2), "convergence index beside nodata cells unchanged");
}

static void clip_checks() {
    struct Case {
        std::uint64_t radius;
        std::size_t at, first, last;
        std::ptrdiff_t lo, hi;
    };
    for (const Case& c : {Case{2, 5, 1, 8, -2, 2}, Case{UINT64_MAX, 5, 1, 8, -4, 3}, Case{3, 0, 1, 4, 1, 3},
                          Case{1, 0, 3, 9, 3, 1}, Case{1, 9, 1, 6, -1, -3}, Case{UINT64_MAX, 0, 0, 0, 0, 0}}) {
        const auto got = core::clip_offsets(c.radius, c.at, c.first, c.last);
        check(got.lo == c.lo && got.hi == c.hi, "clip_offsets radius " + std::to_string(c.radius) + " at " +
                                                   std::to_string(c.at));
    }
}

int main() {
    curvature_checks();
    advanced_checks();
    sar_checks();
    convergence_checks();
    clip_checks();
    return exit_status();
}
