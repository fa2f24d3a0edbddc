#include "algorithms/terrain/solar_radiation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/angles.hpp"
#include "core/fastmath.hpp"
#include "core/parallel.hpp"
#include "core/vectorize.hpp"

namespace velmora::terrain {

using core::kDegreesPerRadian;
using core::kHalfPi;
using core::kNaN;
using core::kRadiansPerDegree;
using core::kTwoPi;

DiffuseModel diffuse_model_from_code(std::uint8_t code) noexcept {
    if (code == 0) return DiffuseModel::Isotropic;
    if (code == 1) return DiffuseModel::Klucher;
    return DiffuseModel::Perez;
}

namespace {

constexpr double kRadiansPerHour = 0.2617993877991494;  // the hour angle turns pi / 12 per hour
constexpr double kCos85Degrees = 0.08715574274765814;   // lowest sun the Perez model divides by

// The sun at one time step, with everything a cell needs that does not depend
// on the cell. Steps with the sun on or below the horizon are not valid and
// take no part in any sum.
struct SunPosition {
    bool valid = false;
    double sin_h = 0.0, cos_h = 0.0;  // solar altitude h
    double azimuth = 0.0;             // radians, clockwise from north
    double dni = 0.0;                 // beam normal irradiance
    double dh = 0.0;                  // diffuse horizontal irradiance
    double g0h = 0.0;                 // extraterrestrial horizontal irradiance
    double zenith = 0.0;              // radians
    double sin3_zenith = 0.0;
    double klucher_f = 0.0;
    double perez_ib = 0.0;  // normal-incidence beam the Perez sky clearness uses
    double air_mass = 0.0;
};

// Perez coefficients f11 f12 f13 f21 f22 f23 by sky-clearness bin.
constexpr std::array<std::array<double, 6>, 8> kPerez{{
    {-0.008, 0.588, -0.062, -0.06, 0.072, -0.022},
    {0.13, 0.683, -0.151, -0.019, 0.066, -0.029},
    {0.33, 0.487, -0.221, 0.055, -0.064, -0.026},
    {0.568, 0.187, -0.295, 0.109, -0.152, -0.014},
    {0.873, -0.392, -0.362, 0.226, -0.462, 0.001},
    {1.133, -1.237, -0.412, 0.288, -0.823, 0.056},
    {1.06, -1.6, -0.359, 0.264, -1.127, 0.131},
    {0.678, -0.327, -0.25, 0.156, -1.377, 0.251},
}};
// Lower bound (inclusive) of the sky clearness of bins 1 ... 7.
constexpr std::array<double, 7> kClearnessBounds{1.065, 1.23, 1.5, 1.95, 2.8, 4.5, 6.2};

// The cell-independent part of the Perez diffuse term at one step:
// diffuse = dh * ((1 - f1) * V + f1 * max(0, cos theta) / b + f2 * sin beta).
struct PerezSky {
    bool dark = true;  // diffuse light too weak to model: the term is 0
    double f1 = 0.0, f2 = 0.0, b = 0.0;
};

PerezSky perez_sky(const SunPosition& sun, double solar_constant) {
    if (sun.dh < 1e-6) return {};
    const double zenith_deg = sun.zenith * kDegreesPerRadian;
    const double z3 = 5.535e-6 * std::pow(zenith_deg, 3.0);
    const double clearness = ((sun.perez_ib + sun.dh) / sun.dh + z3) / (1.0 + z3);
    std::size_t bin = 0;
    while (bin < kClearnessBounds.size() && clearness >= kClearnessBounds[bin]) ++bin;
    const auto& f = kPerez[bin];
    const double brightness = sun.air_mass * sun.dh / solar_constant;
    return {.dark = false,
            .f1 = std::max(0.0, f[0] + f[1] * brightness + f[2] * sun.zenith),
            .f2 = f[3] + f[4] * brightness + f[5] * sun.zenith,
            .b = std::max(kCos85Degrees, std::cos(sun.zenith))};
}

// Solar declination (Spencer's series) on a day of the year, radians.
double declination(std::uint32_t day) {
    const double g = ((static_cast<double>(day) - 1.0) * kTwoPi) / 365.0;
    return 0.006918 - 0.399912 * std::cos(g) + 0.070257 * std::sin(g) - 0.006758 * std::cos(2.0 * g) +
           0.000907 * std::sin(2.0 * g) - 0.002697 * std::cos(3.0 * g) + 0.00148 * std::sin(3.0 * g);
}

// Atmospheric transmission along an air mass: the simple transmittance power
// law, or the Linke turbidity model with its Rayleigh optical thickness.
double transmission(const SolarParams& p, double m) {
    if (!p.linke_turbidity) return std::pow(p.transmittance, m);
    const double rayleigh = 1.0 / (6.6296 + 1.7513 * m - 0.1202 * std::pow(m, 2.0) + 0.0065 * std::pow(m, 3.0) -
                                   0.00013 * std::pow(m, 4.0));
    return std::exp(-0.8662 * *p.linke_turbidity * m * rayleigh);
}

// The sun at hour angle omega (radians from solar noon).
SunPosition sun_at(const SolarParams& p, double omega, double sin_d, double cos_d, double sin_phi, double cos_phi) {
    SunPosition sun;
    sun.sin_h = std::cos(omega) * cos_d * cos_phi + sin_d * sin_phi;
    if (sun.sin_h <= 0.0) return sun;  // night: not valid
    sun.valid = true;
    const double h = std::asin(sun.sin_h);
    sun.cos_h = std::cos(h);
    const double c = (sin_d - sin_phi * sun.sin_h) / (cos_phi * sun.cos_h);
    sun.azimuth = std::acos(std::clamp(c, -1.0, 1.0));
    if (omega > 0.0) sun.azimuth = kTwoPi - sun.azimuth;  // afternoon: the sun is west of south
    // Kasten and Young's air mass.
    sun.air_mass = 1.0 / (sun.sin_h + 0.50572 * std::pow(h * kDegreesPerRadian + 6.07995, -1.6364));
    sun.dni = p.solar_constant * transmission(p, sun.air_mass);
    sun.g0h = p.solar_constant * sun.sin_h;
    sun.dh = p.diffuse_proportion * sun.g0h;
    sun.zenith = kHalfPi - h;
    sun.sin3_zenith = std::pow(std::sin(sun.zenith), 3.0);
    sun.klucher_f = sun.g0h > 1e-6 ? 1.0 - std::pow(sun.dh / sun.g0h, 2.0) : 0.0;
    sun.perez_ib = sun.sin_h > 0.01 ? (sun.g0h - sun.dh) / sun.sin_h : 0.0;
    return sun;
}

// ceil(x) as a step count: negative or NaN gives 0, too large saturates.
std::uint64_t step_count(double x) {
    const double n = std::ceil(x);
    if (!(n > 0.0)) return 0;
    if (n >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(n);
}

struct SunDay {
    std::vector<SunPosition> steps;  // the valid ones, in time order
    std::vector<PerezSky> perez;     // by step, for the Perez model only
    double gday = 0.0;               // daily global horizontal irradiation
};

// The sun through the day: from sunrise every time_step hours while not past
// sunset. Fails when the day needs more than kMaxSolarSteps steps.
core::Result<SunDay> sun_through_the_day(const SolarParams& p) {
    const double delta = declination(p.day);
    const double phi = p.latitude * kRadiansPerDegree;
    const double x = -std::tan(phi) * std::tan(delta);
    // Sunset hour angle in degrees; 180 when the sun never sets, 0 when it never rises.
    const double sunset_angle = x < -1.0 ? 180.0 : x > 1.0 ? 0.0 : std::acos(x) * kDegreesPerRadian;
    const double half_day = sunset_angle / 15.0;
    const double sunrise = 12.0 - half_day;
    const double sunset = 12.0 + half_day;
    const std::uint64_t n = step_count((sunset - sunrise) / p.time_step);
    if (n >= kMaxSolarSteps)
        return std::unexpected(core::Error::invalid_parameter(
            "time_step", core::shortest_text(p.time_step),
            "a day may be divided into at most " + std::to_string(kMaxSolarSteps) + " steps"));

    const double sin_d = std::sin(delta), cos_d = std::cos(delta);
    const double sin_phi = std::sin(phi), cos_phi = std::cos(phi);
    SunDay day;
    for (std::uint64_t l = 0; l <= n; ++l) {
        const double t = static_cast<double>(l) * p.time_step + sunrise;
        if (t > sunset) continue;
        const SunPosition sun = sun_at(p, (t - 12.0) * kRadiansPerHour, sin_d, cos_d, sin_phi, cos_phi);
        if (!sun.valid) continue;
        day.gday += (sun.dni * sun.sin_h + sun.dh) * p.time_step;
        day.steps.push_back(sun);
        if (p.diffuse_model == DiffuseModel::Perez) day.perez.push_back(perez_sky(sun, p.solar_constant));
    }
    return day;
}

core::Result<void> check(const core::Raster<double>& slope, const core::Raster<double>& aspect,
                         const SolarParams& p) {
    if (aspect.rows() != slope.rows() || aspect.cols() != slope.cols())
        return std::unexpected(core::Error::size_mismatch(slope.rows(), slope.cols(), aspect.rows(), aspect.cols()));
    if (p.day < 1 || p.day > 365) return std::unexpected(core::Error::algorithm("Day must be 1-365"));
    if (!(p.time_step > 0.0) || !std::isfinite(p.time_step))
        return std::unexpected(
            core::Error::invalid_parameter("time_step", core::shortest_text(p.time_step), "must be positive and finite"));
    return {};
}

// What one time step adds to the cells of a row: the row's per-cell terms
// and its two running sums.
struct StepCells {
    const double* cos_rel;      // cos(A - alpha): sun azimuth against the cell's aspect
    const double* cos_b;        // cos and sin of the slope beta
    const double* sin_b;
    const double* sky;          // (1 + cos beta) / 2, the share of the sky the cell sees
    const double* sin3_half_b;  // sin^3(beta / 2), Klucher only
    double* beam;
    double* diffuse;
    std::size_t cols;
};

// The sun's numbers for one step, copied out of its records so that the
// compiler keeps them in registers across the row.
struct StepConstants {
    double sin_h, cos_h, dni, dh, dt;
    double klucher_f, sin3_zenith;  // Klucher
    bool dark;                      // Perez: no diffuse light
    double f1, f2, b;               // Perez

    StepConstants(const SunPosition& sun, const PerezSky& sky, double time_step)
        : sin_h(sun.sin_h), cos_h(sun.cos_h), dni(sun.dni), dh(sun.dh), dt(time_step), klucher_f(sun.klucher_f),
          sin3_zenith(sun.sin3_zenith), dark(sky.dark), f1(sky.f1), f2(sky.f2), b(sky.b) {}
};

template <DiffuseModel Model>
[[gnu::always_inline]] inline double diffuse_light(const StepConstants& k, double cos_theta, double sky,
                                                   double sin3_half_b, double sin_b) {
    if constexpr (Model == DiffuseModel::Isotropic) {
        return k.dh * sky;
    } else if constexpr (Model == DiffuseModel::Klucher) {
        const double lit = std::max(cos_theta, 0.0);
        return k.dh * sky * (1.0 + k.klucher_f * std::pow(lit, 2.0) * k.sin3_zenith) *
               (1.0 + k.klucher_f * sin3_half_b);
    } else {
        if (k.dark) return 0.0;
        const double a = std::max(0.0, cos_theta);
        return k.dh * ((1.0 - k.f1) * sky + k.f1 * a / k.b + k.f2 * sin_b);
    }
}

// Adds one time step's beam and diffuse light to every cell of a row, the
// model fixed at compile time so that the loop runs across vector lanes. The
// beam adds +0 where the sun is behind the surface, which is the same as
// adding nothing: +0 changes no sum except -0, and a sum that starts at +0
// never becomes -0.
template <DiffuseModel Model>
[[gnu::always_inline]] inline void add_step_cells(const StepCells* cells, const StepConstants* step) {
    const StepConstants k = *step;
    const double* __restrict cos_rel = cells->cos_rel;
    const double* __restrict cos_b = cells->cos_b;
    const double* __restrict sin_b = cells->sin_b;
    const double* __restrict sky_share = cells->sky;
    const double* __restrict sin3_half_b = cells->sin3_half_b;
    double* __restrict beam = cells->beam;
    double* __restrict diffuse = cells->diffuse;
    for (std::size_t c = 0, cols = cells->cols; c < cols; ++c) {
        // Cosine of the angle of incidence on the tilted surface.
        const double cos_theta = k.sin_h * cos_b[c] + k.cos_h * sin_b[c] * cos_rel[c];
        const double direct = k.dni * cos_theta * k.dt;
        beam[c] += cos_theta > 0.0 ? direct : 0.0;
        const double half = Model == DiffuseModel::Klucher ? sin3_half_b[c] : 0.0;
        diffuse[c] += diffuse_light<Model>(k, cos_theta, sky_share[c], half, sin_b[c]) * k.dt;
    }
}

using StepKernel = void (*)(const StepCells*, const StepConstants*);

StepKernel step_kernel(DiffuseModel model) {
    switch (model) {
        case DiffuseModel::Isotropic: return core::IsaVariants<&add_step_cells<DiffuseModel::Isotropic>>::pick();
        case DiffuseModel::Klucher: return core::IsaVariants<&add_step_cells<DiffuseModel::Klucher>>::pick();
        case DiffuseModel::Perez: break;
    }
    return core::IsaVariants<&add_step_cells<DiffuseModel::Perez>>::pick();
}

// The three daily components of the cells of one row. Cells whose slope or
// aspect is NaN are left NaN.
class RowInsolation {
public:
    RowInsolation(const SolarParams& p, const SunDay& day, std::size_t cols)
        : p_(p), day_(day), add_step_(step_kernel(p.diffuse_model)), cos_b_(cols), sin_b_(cols), sky_(cols),
          sin3_half_b_(cols), cos_rel_(cols) {}

    void compute(const double* beta, const double* alpha, std::span<double> beam, std::span<double> diffuse,
                 std::span<double> reflected) {
        const std::size_t cols = beam.size();
        core::sincos_each({beta, cols}, sin_b_, cos_b_);
        for (std::size_t c = 0; c < cols; ++c) {
            sky_[c] = (1.0 + cos_b_[c]) * 0.5;
            beam[c] = 0.0;
            diffuse[c] = 0.0;
        }
        if (p_.diffuse_model == DiffuseModel::Klucher) {
            for (std::size_t c = 0; c < cols; ++c) sin3_half_b_[c] = beta[c] / 2.0;
            core::sin_each(sin3_half_b_, sin3_half_b_);
            for (double& s : sin3_half_b_) s = std::pow(s, 3.0);
        }
        const StepCells cells{cos_rel_.data(), cos_b_.data(), sin_b_.data(), sky_.data(), sin3_half_b_.data(),
                              beam.data(), diffuse.data(), cols};
        for (std::size_t s = 0; s < day_.steps.size(); ++s) {
            const SunPosition& sun = day_.steps[s];
            for (std::size_t c = 0; c < cols; ++c) cos_rel_[c] = sun.azimuth - alpha[c];
            core::cos_each(cos_rel_, cos_rel_);
            const StepConstants step(sun, day_.perez.empty() ? PerezSky{} : day_.perez[s], p_.time_step);
            add_step_(&cells, &step);
        }
        for (std::size_t c = 0; c < cols; ++c) {
            reflected[c] = p_.albedo * day_.gday * (1.0 - cos_b_[c]) * 0.5;
            if (std::isnan(beta[c]) || std::isnan(alpha[c])) beam[c] = diffuse[c] = reflected[c] = kNaN;
        }
    }

private:
    const SolarParams& p_;
    const SunDay& day_;
    StepKernel add_step_;
    std::vector<double> cos_b_, sin_b_, sky_, sin3_half_b_, cos_rel_;
};

}  // namespace

core::Result<SolarRadiationResult> solar_radiation(const core::Raster<double>& slope,
                                                   const core::Raster<double>& aspect, const SolarParams& params) {
    if (auto ok = check(slope, aspect, params); !ok) return std::unexpected(ok.error());
    auto day = sun_through_the_day(params);
    if (!day) return std::unexpected(day.error());

    const std::size_t rows = slope.rows(), cols = slope.cols();
    auto output = [&] {
        auto r = slope.with_same_meta(core::Buffer<double>(rows * cols, kNaN));
        r.set_nodata(kNaN);
        return r;
    };
    SolarRadiationResult out{output(), output(), output(), output()};
    core::parallel_ranges(rows, core::row_grain(cols), [&](std::size_t begin, std::size_t end) {
        RowInsolation row(params, *day, cols);
        for (std::size_t r = begin; r < end; ++r) {
            const std::size_t at = r * cols;
            std::span<double> beam = out.beam.mutable_data().subspan(at, cols);
            std::span<double> diffuse = out.diffuse.mutable_data().subspan(at, cols);
            std::span<double> reflected = out.reflected.mutable_data().subspan(at, cols);
            std::span<double> total = out.total.mutable_data().subspan(at, cols);
            row.compute(slope.row(r), aspect.row(r), beam, diffuse, reflected);
            // A cell is written only when its beam is a number.
            for (std::size_t c = 0; c < cols; ++c) {
                if (std::isnan(beam[c])) {
                    beam[c] = diffuse[c] = reflected[c] = kNaN;
                    continue;
                }
                total[c] = beam[c] + diffuse[c] + reflected[c];
            }
        }
    });
    return out;
}

}  // namespace velmora::terrain
