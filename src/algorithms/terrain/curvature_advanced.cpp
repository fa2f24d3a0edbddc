/*
 * Computes one of fourteen handled curvature measures for each 3x3 window, from the Evans-Young
 * derivatives at the raster's cell size. advanced_curvatures turns the runtime type into a
 * template argument, and run applies map_window3 with a NaN fill. curvature_of evaluates only what
 * its type needs: the Laplacian, rotor, mean and Gaussian curvatures return before the shared
 * horizontal, vertical, difference and unsphericity terms are formed. A type matching no case
 * returns an invalid_parameter error.
 */
#include "algorithms/terrain/curvature_advanced.hpp"

#include <cmath>
#include <string>

#include "core/quadratic_fit.hpp"
#include "core/window.hpp"

namespace velmora::terrain {

using core::kNaN;

namespace {

using Type = AdvancedCurvatureType;

// Below this squared gradient the slope direction is undefined.
constexpr double kFlatGradient2 = 1e-20;

template <Type T>
double curvature_of(const core::SurfaceDerivatives& d) noexcept {
    const double p = d.p, q = d.q, r = d.r, t = d.t, s = d.s;
    const double g = p * p + q * q;
    const double w = 1.0 + g;
    const double w32 = w * std::sqrt(w);
    const double two_pqs = ((p + p) * q) * s;

    if constexpr (T == Type::Laplacian) return r + t;
    if constexpr (T == Type::Rotor) {
        if (g < kFlatGradient2) return 0.0;
        // The rotor divides by g^1.5 and so needs its own flat guard: g below 1e-20 gives 0
        // instead of a division by a vanishing power.
        return ((p * p - q * q) * s - (p * q) * (r - t)) / std::pow(g, 1.5);
    }
    const double mean = -(((1.0 + q * q) * r - two_pqs) + (1.0 + p * p) * t) / (2.0 * w32);
    const double gaussian = (r * t - s * s) / (w * w);
    if constexpr (T == Type::MeanH) return mean;
    if constexpr (T == Type::GaussianK) return gaussian;

    // On flat ground kh and kv are 0, so diff is 0, while mean, gaussian and unsph still follow r,
    // s and t.
    const bool flat = g < kFlatGradient2;
    const double kh = flat ? 0.0 : -((q * q * r - two_pqs) + p * p * t) / (g * std::sqrt(w));
    const double kv = flat ? 0.0 : -((p * p * r + two_pqs) + q * q * t) / (g * w32);
    const double diff = (kv - kh) * 0.5;
    const double excess = mean * mean - gaussian;
    // A non-positive excess, including a NaN one, is clamped to 0 before the square root: excess =
    // -1e-18 gives unsph = 0.
    const double unsph = excess > 0.0 ? std::sqrt(excess) : 0.0;

    if constexpr (T == Type::UnsphericityM) return unsph;
    if constexpr (T == Type::DifferenceE) return diff;
    // kmin and kmax lie unsph either side of the mean, so kmax - kmin = 2 * unsph.
    if constexpr (T == Type::MinimalKmin) return mean - unsph;
    if constexpr (T == Type::MaximalKmax) return mean + unsph;
    if constexpr (T == Type::HorizontalKh) return kh;
    if constexpr (T == Type::VerticalKv) return kv;
    // Both excess curvatures use the clamped unsph, so on flat ground each equals unsph.
    if constexpr (T == Type::HorizontalExcessKhe) return unsph - diff;
    if constexpr (T == Type::VerticalExcessKve) return diff + unsph;
    if constexpr (T == Type::AccumulationKa) return kv * kh;
    if constexpr (T == Type::RingKr) return unsph * unsph - diff * diff;
}

template <Type T>
core::Raster<double> run(const core::Raster<double>& dem, const core::FitSpacing& k) {
    return core::map_window3(dem, kNaN, [&k](const core::Window3& w) {
        return curvature_of<T>(core::evans_young(w, k));
    });
}

}  // namespace

core::Result<core::Raster<double>> advanced_curvatures(const core::Raster<double>& dem, AdvancedCurvatureType ctype) {
    const core::FitSpacing k(dem.cell_size());
    switch (ctype) {
        case Type::MeanH: return run<Type::MeanH>(dem, k);
        case Type::GaussianK: return run<Type::GaussianK>(dem, k);
        case Type::UnsphericityM: return run<Type::UnsphericityM>(dem, k);
        case Type::DifferenceE: return run<Type::DifferenceE>(dem, k);
        case Type::MinimalKmin: return run<Type::MinimalKmin>(dem, k);
        case Type::MaximalKmax: return run<Type::MaximalKmax>(dem, k);
        case Type::HorizontalKh: return run<Type::HorizontalKh>(dem, k);
        case Type::VerticalKv: return run<Type::VerticalKv>(dem, k);
        case Type::HorizontalExcessKhe: return run<Type::HorizontalExcessKhe>(dem, k);
        case Type::VerticalExcessKve: return run<Type::VerticalExcessKve>(dem, k);
        case Type::AccumulationKa: return run<Type::AccumulationKa>(dem, k);
        case Type::RingKr: return run<Type::RingKr>(dem, k);
        case Type::Rotor: return run<Type::Rotor>(dem, k);
        case Type::Laplacian: return run<Type::Laplacian>(dem, k);
    }
    // Reached only when ctype matches no case; the message carries the numeric code, so code 200
    // is reported as "200".
    return std::unexpected(core::Error::invalid_parameter("ctype", std::to_string(static_cast<unsigned>(ctype)),
                                                          "not a curvature type"));
}

}  // namespace velmora::terrain
