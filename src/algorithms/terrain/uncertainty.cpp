#include "algorithms/terrain/uncertainty.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <span>

#include "core/parallel.hpp"
#include "core/quadratic_fit.hpp"
#include "core/window.hpp"

namespace velmora::terrain {

namespace {

constexpr double kNoSlopeDirection = 1e-30;  // p^2 + q^2 below: no aspect
constexpr double kFlatGradient2 = 1e-20;     // below: no profile or plan curvature
constexpr double kStep = 1e-8;               // of the central differences in p and q

// How each derivative of the fitted surface moves with each of the nine
// window elevations a..i (in window order), for a grid of spacing h.
struct Sensitivities {
    std::array<double, 9> p, q, r, t, s;

    explicit Sensitivities(double h) {
        const double l1 = 1.0 / (6.0 * h);
        const double h2 = h * h;
        const double c1 = 1.0 / (3.0 * h2), c2 = 2.0 / (3.0 * h2), x1 = 1.0 / (4.0 * h2);
        p = {-l1, 0.0, l1, -l1, 0.0, l1, -l1, 0.0, l1};
        q = {l1, l1, l1, 0.0, 0.0, 0.0, -l1, -l1, -l1};
        r = {c1, -c2, c1, c1, -c2, c1, c1, -c2, c1};
        t = {c1, c1, c1, -c2, -c2, -c2, c1, c1, c1};
        s = {-x1, 0.0, x1, 0.0, 0.0, 0.0, x1, 0.0, -x1};
    }
};

// How a quantity moves with p, q, r, s and t.
struct Gradient {
    double p, q, r, s, t;
};

// sqrt(variance x the sum over the nine elevations of the squared change of
// the quantity), each elevation's term evaluated on its own, in window order.
double propagated(const Gradient& g, const Sensitivities& k, double variance) {
    double sum = 0.0;
    for (std::size_t j = 0; j < 9; ++j) {
        const double dz = (((g.p * k.p[j] + g.q * k.q[j]) + g.r * k.r[j]) + g.s * k.s[j]) + g.t * k.t[j];
        sum += dz * dz;
    }
    return std::sqrt(variance * sum);
}

// Profile or plan curvature as a function of p and q alone (r, s, t held),
// 0 where the slope has no direction.
template <CurvatureType Type>
double directional(double p, double q, const core::SurfaceDerivatives& d) {
    const double g = p * p + q * q;
    if (g < kNoSlopeDirection) return 0.0;
    const core::SurfaceDerivatives at{p, q, d.r, d.t, d.s};
    return Type == CurvatureType::Profile ? profile_curvature_full(at, g) : plan_curvature_full(at, g);
}

template <CurvatureType Type>
double curvature_uncertainty(const core::SurfaceDerivatives& d, const Sensitivities& k, double variance) {
    const double p = d.p, q = d.q;
    const double g = p * p + q * q;
    if constexpr (Type == CurvatureType::General) {
        const double w = 1.0 + g;
        const double w15 = w * std::sqrt(w), w25 = (w * w) * std::sqrt(w);
        const double n = (1.0 + p * p) * d.t + ((1.0 + q * q) * d.r - ((2.0 * p) * q) * d.s);
        const Gradient dh{
            ((3.0 * p) * n) / (2.0 * w25) - ((2.0 * p) * d.t - (2.0 * q) * d.s) / (2.0 * w15),
            ((3.0 * q) * n) / (2.0 * w25) - ((2.0 * q) * d.r - (2.0 * p) * d.s) / (2.0 * w15),
            -(1.0 + q * q) / (2.0 * w15),
            (p * q) / w15,
            -(1.0 + p * p) / (2.0 * w15),
        };
        return propagated(dh, k, variance);
    } else {
        if (g < kFlatGradient2) return 0.0;
        // The slope's direction makes the derivatives in p and q unwieldy:
        // central differences; those in r, s and t are exact.
        const double dp =
            (directional<Type>(p + kStep, q, d) - directional<Type>(p - kStep, q, d)) / (2.0 * kStep);
        const double dq =
            (directional<Type>(p, q + kStep, d) - directional<Type>(p, q - kStep, d)) / (2.0 * kStep);
        const double two_pq = (2.0 * p) * q;
        if constexpr (Type == CurvatureType::Profile) {
            const double den = (g * (1.0 + g)) * std::sqrt(1.0 + g);
            return propagated({dp, dq, -(p * p) / den, -two_pq / den, -(q * q) / den}, k, variance);
        } else {
            const double den = g * std::sqrt(1.0 + g);
            return propagated({dp, dq, -(q * q) / den, two_pq / den, -(p * p) / den}, k, variance);
        }
    }
}

// Slope and aspect errors: slope = atan(sqrt(G)), aspect the direction of
// (p, q), whose sensitivities to p and q are q / G and -p / G up to a common
// sign. Ground with no slope direction has the slope error of a horizontal
// plane and no aspect error.
double slope_error(const core::SurfaceDerivatives& d, const Sensitivities& k, double variance, double h) {
    const double g = d.p * d.p + d.q * d.q;
    if (g < kNoSlopeDirection) return std::atan(std::sqrt((variance * 2.0) / (9.0 * (h * h))));
    const double ds = std::sqrt(g) * (1.0 + g);
    return propagated({d.p / ds, d.q / ds, 0.0, 0.0, 0.0}, k, variance);
}

double aspect_error(const core::SurfaceDerivatives& d, const Sensitivities& k, double variance) {
    const double g = d.p * d.p + d.q * d.q;
    if (g < kNoSlopeDirection) return core::kNaN;
    return propagated({d.q / g, -d.p / g, 0.0, 0.0, 0.0}, k, variance);
}

// What one call computes: h and the variance, and the sensitivities of both.
struct Propagation {
    double h, variance;
    core::FitSpacing spacing;
    Sensitivities k;

    Propagation(double cell_size, double rmse)
        : h(cell_size), variance(rmse * rmse), spacing(cell_size), k(cell_size) {}
};

// Calls cell(col, derivatives) for every interior cell of row r whose nine
// window values are all present.
template <class Cell>
void for_each_complete_window(const core::Raster<double>& dem, std::size_t r, const Propagation& prop,
                              Cell&& cell) {
    const std::size_t rows = dem.rows(), cols = dem.cols();
    if (r == 0 || r + 1 >= rows || cols < 3) return;
    for (std::size_t c = 1; c + 1 < cols; ++c) {
        const core::Window3 w = core::window_at(dem.row(r - 1), dem.row(r), dem.row(r + 1), c);
        if (std::isnan(w.e) || core::any_neighbour_nan(w)) continue;
        cell(c, core::evans_young(w, prop.spacing));
    }
}

core::Result<Propagation> propagation(const core::Raster<double>& dem, double dem_rmse) {
    if (dem_rmse <= 0.0) return std::unexpected(core::Error::algorithm("DEM RMSE must be > 0"));
    return Propagation(dem.cell_size(), dem_rmse);
}

}  // namespace

double curvature_uncertainty_generic(CurvatureType ctype, double p, double q, double r, double s, double t, double h,
                                     double variance) {
    const core::SurfaceDerivatives d{p, q, r, t, s};
    const Sensitivities k(h);
    switch (ctype) {
        case CurvatureType::Profile: return curvature_uncertainty<CurvatureType::Profile>(d, k, variance);
        case CurvatureType::Plan: return curvature_uncertainty<CurvatureType::Plan>(d, k, variance);
        case CurvatureType::General: break;
    }
    return curvature_uncertainty<CurvatureType::General>(d, k, variance);
}

core::Result<UncertaintyResult> uncertainty(const core::Raster<double>& dem, double dem_rmse) {
    const auto prop = propagation(dem, dem_rmse);
    if (!prop) return std::unexpected(prop.error());
    const std::size_t rows = dem.rows(), cols = dem.cols();
    std::array<core::Buffer<double>, 5> grids;
    for (auto& g : grids) g = core::Buffer<double>(rows * cols);
    core::parallel_for(rows, core::row_grain(cols), [&](std::size_t r) {
        std::array<double*, 5> out;
        for (std::size_t j = 0; j < 5; ++j) {
            out[j] = grids[j].data() + r * cols;
            std::fill(out[j], out[j] + cols, core::kNaN);
        }
        for_each_complete_window(dem, r, *prop, [&](std::size_t c, const core::SurfaceDerivatives& d) {
            out[0][c] = slope_error(d, prop->k, prop->variance, prop->h);
            out[1][c] = aspect_error(d, prop->k, prop->variance);
            out[2][c] = curvature_uncertainty<CurvatureType::General>(d, prop->k, prop->variance);
            out[3][c] = curvature_uncertainty<CurvatureType::Profile>(d, prop->k, prop->variance);
            out[4][c] = curvature_uncertainty<CurvatureType::Plan>(d, prop->k, prop->variance);
        });
    });
    const auto raster = [&](std::size_t j) {
        auto out = dem.with_same_meta(std::move(grids[j]));
        out.set_nodata(core::kNaN);
        return out;
    };
    return UncertaintyResult{raster(0), raster(1), raster(2), raster(3), raster(4)};
}

core::Result<core::Raster<double>> slope_uncertainty(const core::Raster<double>& dem, double dem_rmse) {
    const auto prop = propagation(dem, dem_rmse);
    if (!prop) return std::unexpected(prop.error());
    return core::map_rows(dem, core::kNaN, [&](std::size_t r, std::span<double> out) {
        for_each_complete_window(dem, r, *prop, [&](std::size_t c, const core::SurfaceDerivatives& d) {
            out[c] = slope_error(d, prop->k, prop->variance, prop->h);
        });
    });
}

}  // namespace velmora::terrain
