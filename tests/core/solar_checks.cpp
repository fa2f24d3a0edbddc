// Checks of solar radiation that the Python function cannot reach: the
// Klucher and Perez diffuse models, the Linke turbidity transmission, the
// four components, and the parameter errors. Each model is compared with a
// direct scalar evaluation of the clear-sky formulas, bit for bit. Built and
// run by test_core.py.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/terrain/solar_radiation.hpp"
#include "core/raster.hpp"

#include "check.hpp"

using namespace velmora;
using core::Buffer;
using core::Raster;
using terrain::DiffuseModel;
using terrain::SolarParams;

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();

// Holds one cell's three components. The total is checked as their sum rather than stored.
struct Components {
    double beam, diffuse, reflected;
};

// One cell's day, straight from the formulas: the sun recomputed at every
// step, every term written out in full.
Components direct(double beta, double alpha, const SolarParams& p) {
    // g is the day angle: day 1 gives 0 and day 365 gives 2π·364/365.
    const double g = ((p.day - 1.0) * 6.283185307179586) / 365.0;
    // The declination d, in radians, comes from a cosine and sine series in g.
    const double d = 0.006918 - 0.399912 * std::cos(g) + 0.070257 * std::sin(g) - 0.006758 * std::cos(2.0 * g) +
                     0.000907 * std::sin(2.0 * g) - 0.002697 * std::cos(3.0 * g) + 0.00148 * std::sin(3.0 * g);
    const double phi = p.latitude * 0.017453292519943295;
    // x is −tan φ · tan d. Below −1 the sun never sets (ws = 180) and above 1 it never rises (ws =
    // 0). For example, latitude 80 on day 172 gives x ≈ −5.67 · 0.43 ≈ −2.4, so ws = 180, sunrise
    // at 0 h and sunset at 24 h.
    const double x = -std::tan(phi) * std::tan(d);
    const double ws = x < -1.0 ? 180.0 : x > 1.0 ? 0.0 : std::acos(x) * 57.29577951308232;
    const double rise = 12.0 - ws / 15.0, set = 12.0 + ws / 15.0;
    // The loop runs l = 0 … steps and skips times after sunset. For example, ws = 90 gives rise 6
    // and set 18, and a step of 0.5 then gives 24 steps at t = 6, 6.5, … 18.
    const double steps = std::max(0.0, std::ceil((set - rise) / p.time_step));
    const double k = p.diffuse_proportion, s0 = p.solar_constant, dt = p.time_step;
    const double cos_b = std::cos(beta), sin_b = std::sin(beta), v = (1.0 + cos_b) * 0.5;
    double beam = 0.0, diffuse = 0.0, gday = 0.0;
    for (double l = 0.0; l <= steps; l += 1.0) {
        const double t = l * dt + rise;
        if (t > set) continue;
        // w is the hour angle, 15 degrees per hour from noon, expressed in radians.
        const double w = (t - 12.0) * 0.2617993877991494;
        const double sin_h = std::cos(w) * std::cos(d) * std::cos(phi) + std::sin(d) * std::sin(phi);
        // Steps with the sun at or below the horizon add nothing, not even to gday.
        if (sin_h <= 0.0) continue;
        const double h = std::asin(sin_h), cos_h = std::cos(h);
        // The azimuth comes from the clamped cosine and is mirrored to 2π − az after noon (w > 0).
        double az = std::acos(std::clamp((std::sin(d) - std::sin(phi) * sin_h) / (std::cos(phi) * cos_h), -1.0, 1.0));
        if (w > 0.0) az = 6.283185307179586 - az;
        // m grows as the altitude h falls, which weakens the beam through tr.
        const double m = 1.0 / (sin_h + 0.50572 * std::pow(h * 57.29577951308232 + 6.07995, -1.6364));
        double tr = std::pow(p.transmittance, m);
        // A set Linke turbidity replaces the power of the transmittance with an exponential built
        // on a polynomial in m.
        if (p.linke_turbidity) {
            const double rayleigh = 1.0 / (6.6296 + 1.7513 * m - 0.1202 * std::pow(m, 2.0) +
                                           0.0065 * std::pow(m, 3.0) - 0.00013 * std::pow(m, 4.0));
            tr = std::exp(-0.8662 * *p.linke_turbidity * m * rayleigh);
        }
        // dni is the beam scaled by tr, g0h is s0 on a horizontal surface, and dh is the diffuse
        // share k of g0h.
        const double dni = s0 * tr, g0h = s0 * sin_h, dh = k * g0h, zen = 1.5707963267948966 - h;
        // gday sums the horizontal beam plus the diffuse light and feeds only the reflected term.
        gday += (dni * sin_h + dh) * dt;
        // cos_theta is the incidence cosine on the tilted cell; only positive values add beam.
        const double cos_theta = sin_h * cos_b + cos_h * sin_b * std::cos(az - alpha);
        if (cos_theta > 0.0) beam += dni * cos_theta * dt;
        double sky = 0.0;
        if (p.diffuse_model == DiffuseModel::Isotropic) {
            sky = dh * v;
        } else if (p.diffuse_model == DiffuseModel::Klucher) {
            // f falls to 0 when g0h is tiny, so the Klucher terms then reduce to the isotropic dh
            // · v.
            const double f = g0h > 1e-6 ? 1.0 - std::pow(dh / g0h, 2.0) : 0.0;
            sky = dh * v * (1.0 + f * std::pow(std::max(cos_theta, 0.0), 2.0) * std::pow(std::sin(zen), 3.0)) *
                  (1.0 + f * std::pow(std::sin(beta / 2.0), 3.0));
        } else if (dh >= 1e-6) {
            static const double table[8][6] = {
                {-0.008, 0.588, -0.062, -0.06, 0.072, -0.022}, {0.13, 0.683, -0.151, -0.019, 0.066, -0.029},
                {0.33, 0.487, -0.221, 0.055, -0.064, -0.026},  {0.568, 0.187, -0.295, 0.109, -0.152, -0.014},
                {0.873, -0.392, -0.362, 0.226, -0.462, 0.001}, {1.133, -1.237, -0.412, 0.288, -0.823, 0.056},
                {1.06, -1.6, -0.359, 0.264, -1.127, 0.131},    {0.678, -0.327, -0.25, 0.156, -1.377, 0.251}};
            // ib falls to 0 when sin_h is at most 0.01, the low-sun case.
            const double ib = sin_h > 0.01 ? (g0h - dh) / sin_h : 0.0;
            const double zd = zen * 57.29577951308232;
            const double eps = ((ib + dh) / dh + 5.535e-6 * std::pow(zd, 3.0)) / (1.0 + 5.535e-6 * std::pow(zd, 3.0));
            // eps picks one of the eight coefficient rows by the upper bounds 1.065 up to 6.2,
            // with the last row taking everything above.
            const int bin = eps < 1.065 ? 0 : eps < 1.23 ? 1 : eps < 1.5 ? 2 : eps < 1.95 ? 3 : eps < 2.8 ? 4
                            : eps < 4.5 ? 5 : eps < 6.2 ? 6 : 7;
            const double* f = table[bin];
            const double delta = m * dh / s0;
            // f1 is clamped at 0, while f2 may be negative.
            const double f1 = std::max(0.0, f[0] + f[1] * delta + f[2] * zen);
            const double f2 = f[3] + f[4] * delta + f[5] * zen;
            // The denominator b has a fixed floor, so it stays away from zero as the sun nears the
            // horizon.
            const double a = std::max(0.0, cos_theta), b = std::max(0.08715574274765814, std::cos(zen));
            sky = dh * ((1.0 - f1) * v + f1 * a / b + f2 * sin_b);
        }
        diffuse += sky * dt;
    }
    // The reflected light uses the albedo with the ground's view fraction (1 − cos β)/2 of the
    // day's horizontal light.
    return {beam, diffuse, p.albedo * gday * (1.0 - cos_b) * 0.5};
}

// Fills each cell with f(row, col) in row-major order.
Raster<double> grid(std::size_t rows, std::size_t cols, double (*f)(double, double)) {
    Buffer<double> cells(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) cells[r * cols + c] = f(double(r), double(c));
    return *Raster<double>::from_vec(std::move(cells), rows, cols);
}

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Every cell of slopes from flat to steep and aspects all round the compass,
// with missing cells, against the direct evaluation.
void models_match_the_formulas() {
    // Slopes rise from 0 to about 1.5 rad down the rows. Aspects run from about −0.017 to 6.44 rad
    // across the columns, so they pass both ends of a full turn.
    auto slope = grid(19, 37, [](double r, double c) { return r * 0.083 + c * 0.0011; });
    auto aspect = grid(19, 37, [](double r, double c) { return c * 0.1745 - 0.0174 + r * 0.01; });
    // The NaNs go into different cells of the two rasters, so a gap in either input is tested.
    slope.mutable_data()[40] = nan;
    aspect.mutable_data()[77] = nan;
    // 3 models × 2 transmission modes × 4 latitude and day pairs make 24 runs. Latitude 80 on day
    // 172 has no sunset, and latitude 66 on day 340 has a short day.
    for (const DiffuseModel model : {DiffuseModel::Isotropic, DiffuseModel::Klucher, DiffuseModel::Perez})
        for (const std::optional<double> linke : {std::optional<double>{}, std::optional<double>{3.5}})
            for (const auto& [lat, day] : {std::pair{45.0, 172u}, {-20.0, 30u}, {66.0, 340u}, {80.0, 172u}}) {
                SolarParams p;
                p.latitude = lat;
                p.day = day;
                p.diffuse_model = model;
                p.linke_turbidity = linke;
                const auto out = terrain::solar_radiation(slope, aspect, p);
                const std::string what = "model " + std::to_string(int(model)) + " lat " + std::to_string(lat) +
                                         (linke ? " linke" : "");
                if (!out) {
                    check(false, what + ": " + out.error().message());
                    continue;
                }
                bool ok = true;
                for (std::size_t i = 0; i < slope.size(); ++i) {
                    const double beta = slope.data()[i], alpha = aspect.data()[i];
                    Components e = direct(beta, alpha, p);
                    // direct still runs on missing cells. Its result is then replaced, since any
                    // missing input blanks all four outputs.
                    if (std::isnan(beta) || std::isnan(alpha)) e = {nan, nan, nan};
                    // The total must equal beam + diffuse + reflected exactly, summed in that
                    // order.
                    ok = ok && same(out->beam.data()[i], e.beam) && same(out->diffuse.data()[i], e.diffuse) &&
                         same(out->reflected.data()[i], e.reflected) &&
                         same(out->total.data()[i], e.beam + e.diffuse + e.reflected);
                }
                check(ok, what);
                check(std::isnan(*out->total.nodata()), what + ": nodata NaN");
            }
}

// The Perez model's clearness bins, the clamp of F1 at 0 and the low sun
// (sin h at most 0.01, no normal beam) are met only with diffuse shares and
// steps other than the defaults.
void perez_bins_clamp_and_low_sun() {
    // A single cell with a slope of 0.3 and an aspect of 3.0 rad isolates the Perez terms.
    auto slope = grid(1, 1, [](double, double) { return 0.3; });
    auto aspect = grid(1, 1, [](double, double) { return 3.0; });
    for (const double k : {0.9777051208646715, 0.6, 0.3})
        for (const double step : {0.1, 0.5}) {
            SolarParams p;
            p.diffuse_model = DiffuseModel::Perez;
            p.diffuse_proportion = k;
            p.time_step = step;
            const auto out = terrain::solar_radiation(slope, aspect, p);
            const Components e = direct(0.3, 3.0, p);
            check(out && same(out->diffuse.data()[0], e.diffuse) && same(out->beam.data()[0], e.beam) &&
                      same(out->total.data()[0], e.beam + e.diffuse + e.reflected),
                  "Perez with diffuse share " + std::to_string(k) + " and step " + std::to_string(step));
        }
}

// A steep north face far north in winter never faces the sun, yet the sky and
// the ground still light it.
void north_face_in_winter() {
    auto slope = grid(1, 1, [](double, double) { return 1.2; });
    auto aspect = grid(1, 1, [](double, double) { return 0.0; });
    SolarParams p;
    p.latitude = 60.0;
    // On day 355 at latitude 60 the sun stays low all day, so the 1.2 rad slope at aspect 0 gets
    // no positive incidence cosine.
    p.day = 355;
    const auto out = terrain::solar_radiation(slope, aspect, p);
    check(out && out->beam.data()[0] == 0.0 && out->diffuse.data()[0] > 0.0 && out->reflected.data()[0] > 0.0,
          "north face: no beam, some diffuse and reflected light");
}

void errors() {
    auto a = grid(3, 4, [](double, double) { return 0.1; });
    auto b = grid(4, 3, [](double, double) { return 0.1; });
    SolarParams p;
    auto mismatch = terrain::solar_radiation(a, b, p);
    check(!mismatch && mismatch.error().kind() == core::ErrorKind::SizeMismatch, "size mismatch");
    p.day = 0;
    auto day = terrain::solar_radiation(a, b, p);  // the sizes are checked first
    check(!day && day.error().kind() == core::ErrorKind::SizeMismatch, "sizes before the day");
    day = terrain::solar_radiation(a, a, p);
    // Day 0 is refused and day 365 is accepted, so the range is inclusive at the top.
    check(!day && day.error().message() == "Algorithm error: Day must be 1-365", "day 0");
    p.day = 365;
    check(terrain::solar_radiation(a, a, p).has_value(), "day 365 accepted");
    // A step of 0 would divide the day into infinitely many, NaN into none at
    // an unknown hour: both are refused, as are steps finer than the limit.
    for (const double step : {0.0, -0.5, nan, std::numeric_limits<double>::infinity(), 1e-6}) {
        // Each of these steps must fail with InvalidParameter instead of running.
        p.time_step = step;
        const auto out = terrain::solar_radiation(a, a, p);
        check(!out && out.error().kind() == core::ErrorKind::InvalidParameter,
              "time step " + std::to_string(step) + " refused");
    }
    // The finest accepted step splits 24 hours into kMaxSolarSteps − 1 intervals.
    p.time_step = 24.0 / double(terrain::kMaxSolarSteps - 1);
    check(terrain::solar_radiation(a, a, p).has_value(), "the finest step allowed runs");
    // Codes 0 and 1 select Isotropic and Klucher, while 2 and 255 both give Perez.
    check(terrain::diffuse_model_from_code(0) == DiffuseModel::Isotropic &&
              terrain::diffuse_model_from_code(1) == DiffuseModel::Klucher &&
              terrain::diffuse_model_from_code(2) == DiffuseModel::Perez &&
              terrain::diffuse_model_from_code(255) == DiffuseModel::Perez,
          "model codes");
}

}  // namespace

int main() {
    models_match_the_formulas();
    perez_bins_clamp_and_low_sun();
    north_face_in_winter();
    errors();
    return exit_status();
}
