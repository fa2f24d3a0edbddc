// Hillshade against a plain evaluation of its angles with the C library's
// functions, cell by cell and bit for bit: on grids wide enough for every
// vector path, on cells whose shade lies on a rounding boundary, on unusual
// cells and parameters, and through options Python never passes (raw values,
// a nodata value, a negative cell scale).
//
// Built and run by test_terrain.py under each instruction-set cap
// (VELMORA_MAX_ISA): the widest set of this processor, AVX2 and the baseline.
// The algorithm source is compiled into this program, whose checks reach into
// its internals.
#include "algorithms/terrain/hillshade.cpp"

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"

using namespace velmora;
using core::Buffer;
using core::Raster;

namespace {

constexpr double kRad = 0.017453292519943295;

struct Lighting {
    double azimuth;  // NaN: the six lights
    double altitude;
    double cell_scale;
};

// The shade of one window straight from the angles, before rounding; NaN
// illumination reads as shadow, as the comparisons of the clamps give.
double floor_at_zero(double v) { return v > 0.0 ? v : 0.0; }
double cap_at_one(double v) { return v < 1.0 ? v : 1.0; }

double reference_value(const core::Window3& w, double cell_size, const Lighting& l) {
    const double d = (cell_size * l.cell_scale) * 8.0;
    const double dx = ((w.i + (w.c + 2.0 * w.f)) - (w.g + (w.a + 2.0 * w.d))) / d;
    const double dy = ((w.i + (w.g + 2.0 * w.h)) - (w.c + (w.a + 2.0 * w.b))) / d;
    const double slope = std::atan(std::sqrt(dy * dy + dx * dx));
    double orientation = std::atan2(-dy, -dx);
    if (orientation < 0.0) orientation += 6.283185307179586;
    if (std::abs(dx) < 1e-10 && std::abs(dy) < 1e-10) orientation = 0.0;
    const double zenith = (90.0 - l.altitude) * kRad;
    const auto lit = [&](double delta) {
        return std::cos(delta) * (std::sin(slope) * std::sin(zenith)) + std::cos(slope) * std::cos(zenith);
    };
    if (!std::isnan(l.azimuth)) {
        const double v = lit((l.azimuth - 90.0) * kRad - orientation);
        return cap_at_one(floor_at_zero(v));
    }
    double weighted = 0.0, weights = 0.0;
    for (double light : {7.853981633974483, 6.806784082777885, 5.759586531581287, 4.71238898038469,
                         3.6651914291880923, 2.6179938779914944}) {
        const double delta = light - orientation;
        const double side = std::cos(delta + 1.5707963267948966);
        const double weight = side * side + 1.0;
        weighted += weight * floor_at_zero(lit(delta));
        weights += weight;
    }
    return cap_at_one(weights > 0.0 ? weighted / weights : 0.0);
}

double round_half_away(double x) { return std::floor(x) + (x - std::floor(x) >= 0.5 ? 1.0 : 0.0); }

Raster<double> run(const Raster<double>& dem, const Lighting& l, bool normalized) {
    if (std::isnan(l.azimuth)) return terrain::multidirectional_hillshade(dem, {l.altitude, l.cell_scale, normalized});
    return terrain::hillshade(dem, {l.azimuth, l.altitude, l.cell_scale, normalized});
}

std::string describe(const std::string& what, const Lighting& l, std::size_t r, std::size_t c, double got,
                     double want) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s az %.17g alt %.17g scale %.17g cell (%zu, %zu): %.17g, expected %.17g",
                  what.c_str(), l.azimuth, l.altitude, l.cell_scale, r, c, got, want);
    return buf;
}

// Compares both outputs (whole numbers and raw values) with the reference;
// reports the first differing cell of each.
void check_against_reference(const std::string& what, const Raster<double>& dem, const Lighting& l) {
    const auto whole = run(dem, l, false);
    const auto raw = run(dem, l, true);
    check(whole.nodata() == 0.0 && raw.nodata() == 0.0, what + " nodata is 0");
    bool whole_ok = true, raw_ok = true;
    for (std::size_t r = 0; r < dem.rows(); ++r) {
        for (std::size_t c = 0; c < dem.cols(); ++c) {
            double v = 0.0;
            if (r > 0 && c > 0 && r + 1 < dem.rows() && c + 1 < dem.cols()) {
                const auto w = core::window_at(dem.row(r - 1), dem.row(r), dem.row(r + 1), c);
                if (!dem.is_nodata(w.e) && !core::any_neighbour_nan(w)) v = reference_value(w, dem.cell_size(), l);
            }
            const double want = round_half_away(255.0 * v);
            if (whole_ok && std::bit_cast<std::uint64_t>(whole(r, c)) != std::bit_cast<std::uint64_t>(want)) {
                check(false, describe(what + " whole", l, r, c, whole(r, c), want));
                whole_ok = false;
            }
            if (raw_ok && std::bit_cast<std::uint64_t>(raw(r, c)) != std::bit_cast<std::uint64_t>(v)) {
                check(false, describe(what + " raw", l, r, c, raw(r, c), v));
                raw_ok = false;
            }
        }
    }
}

Raster<double> grid(std::size_t rows, std::size_t cols, double cell_size, const std::function<double(double, double)>& f) {
    Buffer<double> cells(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) cells[r * cols + c] = f(double(r), double(c));
    auto dem = *Raster<double>::from_vec(std::move(cells), rows, cols);
    dem.set_transform({0.0, 0.0, cell_size, -cell_size, 0.0, 0.0});
    return dem;
}

// Random relief: cumulative sums of noise, with flat blocks and scattered NaN.
Raster<double> rough(std::size_t rows, std::size_t cols, double nan_fraction, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> noise(0.0, 20.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<double> z(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
            z[r * cols + c] = noise(rng) + (r ? z[(r - 1) * cols + c] : 0.0) + (c ? 0.25 * noise(rng) : 0.0);
    for (std::size_t r = 10; r < 20; ++r)
        for (std::size_t c = 30; c < 60; ++c) z[r * cols + c] = 5.0;
    for (double& v : z)
        if (uniform(rng) < nan_fraction) v = std::numeric_limits<double>::quiet_NaN();
    return grid(rows, cols, 1.0, [&](double r, double c) { return z[std::size_t(r) * cols + std::size_t(c)]; });
}

// Rolling hills sampled in centimetres, with a lake.
Raster<double> real_like(std::size_t rows, std::size_t cols) {
    return grid(rows, cols, 1.0, [](double r, double c) {
        const double z = 300.0 + 120.0 * std::sin(r / 40.0 + std::sin(c / 70.0)) + 60.0 * std::cos(c / 25.0 - r / 90.0);
        return std::max(std::round(z * 100.0) / 100.0, 250.0);
    });
}

const Lighting kLights[] = {
    {315.0, 45.0, 1.0}, {315.0, 45.0, 1.0 / 30.0}, {90.0, 20.0, 10.0}, {200.0, 75.0, 0.5},
    {-30.0, 120.0, 5.0}, {725.0, 0.0, 2.0},        {315.0, 90.0, 3.0},    {1e12, 45.0, 1.0},
};
const double kSix = std::numeric_limits<double>::quiet_NaN();
const Lighting kSixLightings[] = {{kSix, 45.0, 1.0}, {kSix, 45.0, 30.0}, {kSix, 30.0, 0.25}};

void grid_checks() {
    const std::pair<std::string, Raster<double>> grids[] = {
        {"rough 300x517", rough(300, 517, 0.0, 1)},
        {"rough 300x517 with NaN", rough(300, 517, 0.01, 2)},
        {"real-like 97x1031", real_like(97, 1031)},
    };
    for (const auto& [name, dem] : grids) {
        for (const Lighting& l : kLights) check_against_reference(name, dem, l);
        for (const Lighting& l : kSixLightings) check_against_reference(name, dem, l);
    }
}

// Side by side 3 x 3 planes, one per gradient (the window of plane j is
// centred on row 1, column 3j + 1), with the shade 255 v of those centres.
Raster<double> planes(const std::vector<double>& east, const std::vector<double>& south) {
    return grid(3, 3 * east.size(), 1.0, [&](double r, double c) {
        const std::size_t j = std::size_t(c) / 3;
        return east[j] * (c - 3.0 * double(j)) + south[j] * r;
    });
}

std::vector<double> centre_shades(const std::vector<double>& east, const std::vector<double>& south, const Lighting& l) {
    const auto dem = planes(east, south);
    std::vector<double> out(east.size());
    for (std::size_t j = 0; j < out.size(); ++j)
        out[j] = 255.0 * reference_value(core::window_at(dem.row(0), dem.row(1), dem.row(2), 3 * j + 1), 1.0, l);
    return out;
}

// Planes along several directions whose shade crosses a half-integer: for
// each crossing, the two adjacent slopes (doubles) on either side of it, so
// that 255 v is within a few units in the last place of k + 1/2.
void boundary_checks(const Lighting& l, const std::string& name) {
    constexpr int kSteps = 60;
    std::vector<double> lo, hi, dir_x, dir_y, target;
    for (int d = 0; d < 7; ++d) {
        const double angle = 0.3 + d * 0.9;
        std::vector<double> east, south;
        for (int s = 0; s <= kSteps; ++s) {
            east.push_back(std::cos(angle) * (2.5 * s / kSteps));
            south.push_back(std::sin(angle) * (2.5 * s / kSteps));
        }
        const auto f = centre_shades(east, south, l);
        for (int s = 0; s < kSteps; ++s) {
            const double k0 = std::floor(f[s] + 0.5), k1 = std::floor(f[s + 1] + 0.5);
            if (k0 == k1) continue;
            lo.push_back(2.5 * s / kSteps);
            hi.push_back(2.5 * (s + 1) / kSteps);
            dir_x.push_back(std::cos(angle));
            dir_y.push_back(std::sin(angle));
            // below the target at lo, at or above it at hi, for a rising shade
            target.push_back(std::max(k0, k1) - 0.5);
            if (k1 < k0) std::swap(lo.back(), hi.back());
        }
    }
    for (int iteration = 0; iteration < 64; ++iteration) {
        std::vector<double> east, south, mid(lo.size());
        for (std::size_t j = 0; j < lo.size(); ++j) {
            mid[j] = lo[j] + (hi[j] - lo[j]) / 2.0;
            east.push_back(dir_x[j] * mid[j]);
            south.push_back(dir_y[j] * mid[j]);
        }
        const auto f = centre_shades(east, south, l);
        for (std::size_t j = 0; j < lo.size(); ++j) (f[j] >= target[j] ? hi[j] : lo[j]) = mid[j];
    }
    std::vector<double> east, south;
    for (std::size_t j = 0; j < lo.size(); ++j)
        for (double t : {lo[j], hi[j]}) {
            east.push_back(dir_x[j] * t);
            south.push_back(dir_y[j] * t);
        }
    const auto f = centre_shades(east, south, l);
    double worst = 0.0;
    for (std::size_t j = 0; j < f.size(); ++j) worst = std::max(worst, std::abs(f[j] - target[j / 2]));
    check(lo.size() > 100 && worst < 1e-12, name + " cells lie on rounding boundaries");
    check_against_reference(name + " on rounding boundaries", planes(east, south), l);
}

// Flat ground is lit by cos Z alone: altitudes at which 255 cos Z is a
// half-integer, or the doubles next to it, and the clamps at 0 and 1.
void flat_and_clamp_checks() {
    std::vector<double> altitudes = {90.0, 0.0, -90.0, 86.41141257576788};
    for (double k : {0.5, 1.5, 100.5, 180.5, 254.5}) {
        double lo = 0.0, hi = 90.0;  // 255 cos Z rises with the altitude
        for (int i = 0; i < 80; ++i) {
            const double mid = lo + (hi - lo) / 2.0;
            (255.0 * std::cos((90.0 - mid) * kRad) >= k ? hi : lo) = mid;
        }
        for (double a : {std::nextafter(lo, 0.0), lo, hi, std::nextafter(hi, 90.0)}) altitudes.push_back(a);
    }
    // Slopes facing straight into a light, or with the light grazing them.
    const auto dem = grid(5, 9, 1.0, [](double r, double c) {
        if (c < 3) return 0.0;
        if (c < 6) return (c + r) * std::sqrt(0.5);
        return (r - c) * 1e-11;
    });
    for (double a : altitudes) {
        for (double az : {315.0, 225.0, 45.0, 30.0}) check_against_reference("flat and clamps", dem, {az, a, 1.0});
        check_against_reference("flat and clamps", dem, {kSix, a, 1.0});
    }
}

// Cells and parameters that the algebraic pass leaves to the angles.
void unusual_checks() {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const auto dem = grid(9, 40, 1.0, [&](double r, double c) {
        const int i = int(r) * 40 + int(c);
        if (i == 45) return inf;
        if (i == 60 || i == 61) return -inf;
        if (i == 130) return 1e200;
        if (i == 170) return -1e300;
        if (r >= 5) return 3e-12 * c * r;  // flat by the test, but not zero
        return std::sin(r * 0.9) * 50.0 + c * 0.3;
    });
    for (double scale : {1.0, 1e-70, 1e70, 0.0, -2.0, nan, inf}) {
        for (const Lighting& l : {Lighting{315.0, 45.0, scale}, Lighting{1e12, 45.0, scale}, Lighting{nan, 45.0, scale},
                                  Lighting{315.0, nan, scale}, Lighting{315.0, 1e300, scale}, Lighting{kSix, 45.0, scale},
                                  Lighting{kSix, nan, scale}})
            check_against_reference(std::isnan(l.azimuth) ? "unusual six lights" : "unusual", dem, l);
    }
}

// A raster's nodata value makes centre cells within machine epsilon of it
// missing (shadow); neighbours are tested for NaN only.
void nodata_checks() {
    auto dem = real_like(40, 300);
    dem.set_nodata(-5.0);
    dem.mutable_data()[10 * 300 + 20] = -5.0;
    dem.mutable_data()[20 * 300 + 150] = -5.0 + 1e-16;
    dem.mutable_data()[30 * 300 + 297] = -5.0;
    for (const Lighting& l : {kLights[0], kSixLightings[0]}) {
        check_against_reference("nodata", dem, l);
        const auto out = run(dem, l, false);
        check(out(10, 20) == 0.0 && out(20, 150) == 0.0, "nodata centres are shadow");
    }
}

}  // namespace

int main() {
    std::printf("instruction set %d\n", int(core::vector_isa()));
    grid_checks();
    boundary_checks({315.0, 45.0, 1.0}, "one light");
    boundary_checks({60.0, 25.0, 1.0}, "low light");
    boundary_checks({kSix, 45.0, 1.0}, "six lights");
    flat_and_clamp_checks();
    unusual_checks();
    nodata_checks();
    return exit_status();
}
