#include "algorithms/terrain/hillshade.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "algorithms/terrain/surface_angles.hpp"
#include "core/angles.hpp"
#include "core/fastmath.hpp"
#include "core/numeric.hpp"
#include "core/vectorize.hpp"
#include "core/window.hpp"

namespace velmora::terrain {

using core::kHalfPi;
using core::kNaN;
using core::kRadiansPerDegree;

namespace {

constexpr double kFlatDerivative = 1e-10;
constexpr double kShadow = 0.0;

// The six lights of the multidirectional shade, as mathematical angles
// (counter-clockwise from east) of azimuths 0, 60, ..., 300: (450 - az) deg.
// Read in the orientation's frame (from east towards south) they are the same
// six directions, since the set is symmetric across the east-west axis.
constexpr std::array<double, 6> kSixLights = {7.853981633974483,  6.806784082777885,  5.759586531581287,
                                              4.71238898038469,   3.6651914291880923, 2.6179938779914944};

// The lighting constants shared by every cell of a call.
struct Sun {
    double sin_zenith;
    double cos_zenith;
    double denominator;  // 8 x scaled cell size of the Horn derivatives
};

Sun make_sun(const core::Raster<double>& dem, double altitude, double cell_scale) {
    const double zenith = (90.0 - altitude) * kRadiansPerDegree;
    return {std::sin(zenith), std::cos(zenith), (dem.cell_size() * cell_scale) * 8.0};
}

// --- Shading through the angles ---------------------------------------------
//
// The definition: slope and orientation as angles, then the cosine of the
// light's direction relative to the orientation. Raw values (normalized) are
// always computed this way; whole numbers only where the algebraic pass below
// cannot vouch for the result.

// The slope and orientation of the shaded cells of row r. The orientation is
// measured from east towards south (the mirror image of the compass aspect
// across the east-west axis); flat cells are tested on the scaled derivatives.
SurfaceRow surfaces_of_row(const core::Raster<double>& dem, std::size_t r, double denominator) {
    SurfaceRow row(dem.cols());
    core::for_each_window(dem, r, [&](std::size_t col, const core::Window3& w) {
        row.add(col, core::horn_gx(w) / denominator, core::horn_gy(w) / denominator, kFlatDerivative);
    });
    row.finish();
    return row;
}

// The same for the cells of row r that the algebraic pass left undecided
// (NaN in `out`); of those, cells with a NaN neighbour are missing and become
// shadow here.
SurfaceRow undecided_surfaces_of_row(const core::Raster<double>& dem, std::size_t r, double denominator,
                                     std::span<double> out) {
    SurfaceRow row(dem.cols());
    const double* up = dem.row(r - 1);
    const double* mid = dem.row(r);
    const double* down = dem.row(r + 1);
    for (std::size_t col = 1; col + 1 < dem.cols(); ++col) {
        if (!std::isnan(out[col])) continue;
        const core::Window3 w = core::window_at(up, mid, down, col);
        if (core::any_neighbour_nan(w)) {
            out[col] = kShadow;
            continue;
        }
        row.add(col, core::horn_gx(w) / denominator, core::horn_gy(w) / denominator, kFlatDerivative);
    }
    row.finish();
    return row;
}

// Cosine of the angle between the surface normal and a light, from the
// cosine of the light's direction relative to the surface orientation;
// negative when the cell faces away from the light.
double illumination(double cos_delta, double sin_slope, double cos_slope, const Sun& sun) {
    return cos_delta * (sin_slope * sun.sin_zenith) + cos_slope * sun.cos_zenith;
}

// The clamps keep the number when the illumination is NaN (a cell whose
// geometry is undefined, with infinite elevations in its window, reads as
// shadow), as fmax and fmin do; written as comparisons they stay inline
// instead of being library calls per cell.
double at_least_zero(double v) { return v > 0.0 ? v : 0.0; }
double at_most_one(double v) { return v < 1.0 ? v : 1.0; }

// 255 v lies in [0, 255] here, so rounding halves away from zero is the
// truncation plus one when the remainder (exact in this range) is at least
// one half: the same result as std::round, without a library call or a
// branch per cell, so that the loops over a row vectorise.
double to_output(double v, bool normalized) {
    const double x = 255.0 * v;
    const double whole = static_cast<double>(static_cast<int>(x));
    return normalized ? v : whole + (x - whole >= 0.5 ? 1.0 : 0.0);
}

// Shades the cells gathered in `s` under the light from direction `light`
// (radians from east towards south, as the orientation) into their columns of
// `out`.
void shade_one_light(SurfaceRow& s, double light, const Sun& sun, bool normalized, std::span<double> out) {
    const std::size_t n = s.size();
    // The slope angles are no longer needed: their storage takes the light's
    // direction relative to each surface, then the shade.
    const std::span<double> shade = s.slope();
    for (std::size_t k = 0; k < n; ++k) shade[k] = light - s.orientation()[k];
    core::cos_each(shade, shade);
    for (std::size_t k = 0; k < n; ++k) {
        const double lit = illumination(shade[k], s.sin_slope()[k], s.cos_slope()[k], sun);
        shade[k] = to_output(at_most_one(at_least_zero(lit)), normalized);
    }
    for (std::size_t k = 0; k < n; ++k) out[s.col(k)] = shade[k];
}

// The same under the six lights, each weighted by 1 + sin^2 of its direction
// relative to the surface, so that light from the side counts more.
void shade_six_lights(SurfaceRow& s, const Sun& sun, bool normalized, std::span<double> out) {
    const std::size_t n = s.size();
    const auto cos_delta = core::thread_scratch<struct CosDelta, double>(n);
    const auto side = core::thread_scratch<struct Side, double>(n);
    const auto weighted = core::thread_scratch<struct Weighted, double>(n);
    const auto weights = core::thread_scratch<struct Weights, double>(n);
    std::fill(weighted.begin(), weighted.end(), 0.0);
    std::fill(weights.begin(), weights.end(), 0.0);
    // Light by light, so that each cell still adds its six terms in order.
    for (const double light : kSixLights) {
        for (std::size_t k = 0; k < n; ++k) {
            cos_delta[k] = light - s.orientation()[k];
            side[k] = cos_delta[k] + kHalfPi;
        }
        core::cos_each(cos_delta, cos_delta);
        // 1 + sin^2(delta), written as the cosine a quarter turn on.
        core::cos_each(side, side);
        for (std::size_t k = 0; k < n; ++k) {
            const double lit = at_least_zero(illumination(cos_delta[k], s.sin_slope()[k], s.cos_slope()[k], sun));
            const double weight = side[k] * side[k] + 1.0;
            weighted[k] += weight * lit;
            weights[k] += weight;
        }
    }
    for (std::size_t k = 0; k < n; ++k) {
        const double v = weights[k] > 0.0 ? weighted[k] / weights[k] : 0.0;
        weighted[k] = to_output(at_most_one(v), normalized);
    }
    for (std::size_t k = 0; k < n; ++k) out[s.col(k)] = weighted[k];
}

// --- Whole-number shading without angles -------------------------------------
//
// With the Horn sums gx, gy and the signed denominator D (dzdx = gx / D,
// dzdy = gy / D), g2 = gx^2 + gy^2 and r = 1 / sqrt(D^2 + g2): cos S = |D| r,
// and sin S times the orientation's cosine and sine are -sgn(D) gx r and
// -sgn(D) gy r. So the illumination under light L is
//     cos(L - A) sin S sin Z + cos S cos Z
//   = (|D| cos Z - sgn(D) sin Z (gx cos L + gy sin L)) r,
// and the side-light weight is 1 + sin^2(L - A) = (g2 + (gy cos L - gx sin L)^2) / g2,
// whose common factor 1/g2 cancels in the weighted mean. Products and sums
// only, one inverse square root, and for six lights one division.
//
// That value differs from the angles' one in its last bits, and the whole
// number 255 v is exact only where no such difference can cross a rounding
// point. With u = 2^-53 and the C library's atan, atan2, sin and cos within one
// unit in the last place, both lie close to the exact value (real arithmetic
// on the same derivatives; every term of v is at most 1 in magnitude):
//   angles, one light:   atan, then sin/cos of S, 6.2u; orientation with the
//     full turn added, 12.5u; L - A rounded, u(|L| + 2 pi); its cosine, then
//     three products and a sum: 38u + u|L|
//   angles, six lights:  each illumination 45.1u, each weight (a cosine of
//     delta + pi/2, squared, plus 1) 92u; six products and sums over at least 6:
//     292u
//   algebraic, one light:  inverse square root 1.5u (3u with its argument),
//     numerator 7u of |D| |cos Z| + |sin Z| sqrt(g2) <= sqrt(D^2 + g2), the
//     derivatives used unrounded 2u: 12u, counted as 16u
//   algebraic, six lights: weights 13u g2, products 29u, sums and the ratio: 68u
// Twice their sum is the bound E used below. 255 v rounds to the same whole
// number on both paths unless it lies within 255 E + 256u (the two roundings
// of the product by 255) of a half-integer. The clamps at 0 and 1 are no such
// point: on both sides of them the result is 0, or 255.
//
// The cells that the angles path decides instead: those close to a
// half-integer (a few in 10^11 on real terrain), cells that look flat but
// whose sums are not zero (the flat test belongs to the angles path), cells
// outside the range where every step stays a normal number, and NaN (missing
// neighbours, infinite relief).
constexpr double kUnit = 0x1p-53;
constexpr double kOneLightBound = 128.0;   // E = (128 + 2 |L|) u
constexpr double kSixLightsBound = 768.0;  // E = 768 u
constexpr double kMinDenominator = 0x1p-200, kMaxDenominator = 0x1p200;
constexpr double kMaxSquares = 0x1p400;

double rounding_margin(double bound) { return 255.0 * bound * kUnit + 256.0 * kUnit; }

// 1 / sqrt(x) for x > 0, within 1.5u (two correctly rounded operations).
[[gnu::always_inline]] inline double inverse_sqrt(double x) { return 1.0 / std::sqrt(x); }

// A light's weights of gx and gy in the numerator, sgn(D) sin Z cos L and
// sgn(D) sin Z sin L (subtracted), and cos L, sin L for the side weight.
struct Beam {
    double east, south, cos_light, sin_light;
};

Beam make_beam(double light, const Sun& sun) {
    const double sign = std::copysign(1.0, sun.denominator);
    const double c = std::cos(light), s = std::sin(light);
    return {sign * (sun.sin_zenith * c), sign * (sun.sin_zenith * s), c, s};
}

// What every cell of one call shares.
struct Algebraic {
    double level;        // |D| cos Z
    double d2;           // D^2
    double near_flat;    // sums both below this may be flat by the derivatives' test
    double margin;       // of 255 v from a half-integer
    double nodata;       // NaN when the raster has none
};

Algebraic make_algebraic(const core::Raster<double>& dem, const Sun& sun, double bound) {
    const double d = std::abs(sun.denominator);
    // |dzdx| = |gx / D| >= 1e-10 wherever |gx| >= 1e-10 |D| (1 + 2^-40).
    const double near_flat = (kFlatDerivative * d) * (1.0 + 0x1p-40);
    const bool in_range = d >= kMinDenominator && d <= kMaxDenominator;
    return {d * sun.cos_zenith, d * d, near_flat, in_range ? rounding_margin(bound) : INFINITY,
            dem.nodata().value_or(kNaN)};
}

// 255 v rounded half away from zero, or NaN where the angles path decides.
[[gnu::always_inline]] inline double whole_or_undecided(double v, double margin) {
    const double x = 255.0 * at_most_one(at_least_zero(v));
    // x is in [0, 255]: rounding to an integer by the 2^52 shift, then a step
    // down where that went up, truncates without a conversion to int.
    const double nearest = (x + 0x1p52) - 0x1p52;
    const double whole = nearest > x ? nearest - 1.0 : nearest;
    const double rest = x - whole;  // exact
    const bool certain = (std::abs(rest - 0.5) > margin) & (std::abs(v) <= 2.0);
    return certain ? whole + (rest >= 0.5 ? 1.0 : 0.0) : kNaN;
}

// The derivative-level conditions of the algebraic path: sums in range, and
// not possibly flat unless exactly zero (zero sums are flat and lit by cos Z
// alone, which the formula gives).
[[gnu::always_inline]] inline bool algebraic_applies(double gx, double gy, double squares, const Algebraic& a) {
    const bool zero = (gx == 0.0) & (gy == 0.0);
    const bool maybe_flat = (std::abs(gx) < a.near_flat) & (std::abs(gy) < a.near_flat);
    return (squares <= kMaxSquares) & (zero | !maybe_flat);
}

// A cell's whole number from its Horn sums under one light, or NaN.
struct OneLight {
    Algebraic a;
    Beam beam;

    [[gnu::always_inline]] double operator()(double gx, double gy) const {
        const double g2 = gy * gy + gx * gx;
        const double squares = a.d2 + g2;
        const double lit = (a.level - (beam.east * gx + beam.south * gy)) * inverse_sqrt(squares);
        return algebraic_applies(gx, gy, squares, a) ? whole_or_undecided(lit, a.margin) : kNaN;
    }
};

// The same under the six lights: the mean of their numerators (negative ones
// count as shadow) weighted by g2 (1 + sin^2(L - A)), then scaled by r.
struct SixLights {
    Algebraic a;
    std::array<Beam, 6> beams;

    [[gnu::always_inline]] double operator()(double gx, double gy) const {
        const double g2 = gy * gy + gx * gx;
        const double squares = a.d2 + g2;
        double weighted = 0.0, weights = 0.0;
        for (const Beam& b : beams) {
            const double numerator = a.level - (b.east * gx + b.south * gy);
            const double side = b.cos_light * gy - b.sin_light * gx;
            const double weight = g2 + side * side;
            weighted += weight * at_least_zero(numerator);
            weights += weight;
        }
        // Zero sums: every light gives cos Z, whatever the weights.
        const bool zero = (gx == 0.0) & (gy == 0.0);
        const double mean = zero ? at_least_zero(a.level) : weighted / weights;
        const double lit = mean * inverse_sqrt(squares);
        return algebraic_applies(gx, gy, squares, a) ? whole_or_undecided(lit, a.margin) : kNaN;
    }
};

using RowCells = core::RowOfWindows3;

// Writes the whole number of every interior cell of the row, shadow where the
// centre is missing and NaN where the angles path must decide; returns how
// many are NaN. Each lane does exactly the scalar operations, so every
// instruction set gives the same numbers.
template <class Shade>
[[gnu::always_inline]] inline double algebraic_row(const RowCells& row, const Shade& shade) {
    const double* __restrict up = row.up;
    const double* __restrict mid = row.mid;
    const double* __restrict down = row.down;
    double* __restrict out = row.out;
    const std::size_t end = row.cols - 1;
    const double nodata = shade.a.nodata;
    double undecided = 0.0;
#pragma omp simd reduction(+ : undecided)
    for (std::size_t col = 1; col < end; ++col) {
        const core::Window3 w = core::window_at(up, mid, down, col);
        const double value = shade(core::horn_gx(w), core::horn_gy(w));
        const bool missing = (w.e != w.e) | (std::abs(w.e - nodata) < core::kNodataTolerance);
        const double result = missing ? kShadow : value;
        out[col] = result;
        undecided += result != result ? 1.0 : 0.0;
    }
    return undecided;
}

template <class Shade>
VELMORA_TARGET_AVX512 double algebraic_row_avx512(const RowCells& row, const Shade& shade) {
    return algebraic_row(row, shade);
}
template <class Shade>
VELMORA_TARGET_AVX2 double algebraic_row_avx2(const RowCells& row, const Shade& shade) {
    return algebraic_row(row, shade);
}
template <class Shade>
double algebraic_row_baseline(const RowCells& row, const Shade& shade) {
    return algebraic_row(row, shade);
}

template <class Shade>
auto algebraic_row_for_this_processor() {
    return core::pick_variant(algebraic_row_avx512<Shade>, algebraic_row_avx2<Shade>, algebraic_row_baseline<Shade>);
}

// Whole numbers for every row: the algebraic pass, then the angles for the
// cells it leaves undecided. `by_angles(surfaces, out)` shades gathered cells.
template <class Shade, class ByAngles>
core::Raster<double> shade_whole_numbers(const core::Raster<double>& dem, const Sun& sun, const Shade& shade,
                                         ByAngles&& by_angles) {
    const auto algebraic = algebraic_row_for_this_processor<Shade>();
    return core::map_rows(dem, kShadow, [&](std::size_t r, std::span<double> out) {
        if (r == 0 || r + 1 >= dem.rows() || dem.cols() < 3) return;
        const RowCells row{dem.row(r - 1), dem.row(r), dem.row(r + 1), dem.cols(), out.data()};
        if (algebraic(row, shade) == 0.0) return;
        SurfaceRow s = undecided_surfaces_of_row(dem, r, sun.denominator, out);
        by_angles(s, out);
    });
}

}  // namespace

core::Raster<double> hillshade(const core::Raster<double>& dem, const HillshadeParams& params) {
    // The light's direction as an angle from east towards south, the frame of
    // the orientation: the slope facing `azimuth` (clockwise from north) meets
    // the beam head on.
    const double light = (params.azimuth - 90.0) * kRadiansPerDegree;
    const Sun sun = make_sun(dem, params.altitude, params.cell_scale);
    const auto by_angles = [&](SurfaceRow& s, std::span<double> out) {
        shade_one_light(s, light, sun, params.normalized, out);
    };
    if (params.normalized) {
        return core::map_rows(dem, kShadow, [&](std::size_t r, std::span<double> out) {
            SurfaceRow s = surfaces_of_row(dem, r, sun.denominator);
            by_angles(s, out);
        });
    }
    const OneLight shade{make_algebraic(dem, sun, kOneLightBound + 2.0 * std::abs(light)), make_beam(light, sun)};
    return shade_whole_numbers(dem, sun, shade, by_angles);
}

core::Raster<double> multidirectional_hillshade(const core::Raster<double>& dem, const MultiHillshadeParams& params) {
    const Sun sun = make_sun(dem, params.altitude, params.cell_scale);
    const auto by_angles = [&](SurfaceRow& s, std::span<double> out) {
        shade_six_lights(s, sun, params.normalized, out);
    };
    if (params.normalized) {
        return core::map_rows(dem, kShadow, [&](std::size_t r, std::span<double> out) {
            SurfaceRow s = surfaces_of_row(dem, r, sun.denominator);
            by_angles(s, out);
        });
    }
    SixLights shade{make_algebraic(dem, sun, kSixLightsBound), {}};
    for (std::size_t k = 0; k < kSixLights.size(); ++k) shade.beams[k] = make_beam(kSixLights[k], sun);
    return shade_whole_numbers(dem, sun, shade, by_angles);
}

}  // namespace velmora::terrain
