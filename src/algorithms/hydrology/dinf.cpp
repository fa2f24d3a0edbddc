// D-infinity flow direction (declared in mfd.hpp with the rest of the
// multiple-flow-direction family).
#include <array>
#include <cmath>
#include <numbers>

#include "algorithms/hydrology/mfd.hpp"
#include "core/neighbors.hpp"
#include "core/parallel.hpp"

namespace velmora::hydrology {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kQuarterPi = kPi / 4.0;

// The eight facets in the order they are tried: the orthogonal neighbour e1
// and the diagonal one e2 (indices of the D8 table), the base angle and its
// sign.
struct DinfFacet {
    int e1, e2;
    double base, sign;
};
constexpr std::array<DinfFacet, 8> kFacets{{
    {0, 1, 0.0, 1.0},
    {2, 1, kPi / 2.0, -1.0},
    {2, 3, kPi / 2.0, 1.0},
    {4, 3, kPi, -1.0},
    {4, 5, kPi, 1.0},
    {6, 5, 3.0 * kPi / 2.0, -1.0},
    {6, 7, 3.0 * kPi / 2.0, 1.0},
    {0, 7, kTwoPi, -1.0},
}};

// Where r = atan2(y, x) falls: below 0, within [0, pi/4], above pi/4, or NaN.
enum class Sector { Below, Within, Above, None };

// Decided from signs and from the ratio y / x where these lie safely away
// from the bounds (a relative margin of 1e-14 is a hundred times the error
// of atan2), else from atan2 itself, so that the result is always the one
// atan2 gives; atan2 is the costly part of a facet, and most facets of a
// cell need no angle at all.
Sector sector(double y, double x) {
    if (x > 0.0) {
        if (y >= 0.0) {
            if (y < x * (1.0 - 1e-14)) return Sector::Within;
            if (y > x * (1.0 + 1e-14)) return Sector::Above;
        } else if (-y > x * 1e-300) {
            return Sector::Below;  // far enough from 0 not to round to -0
        }
    } else if (x <= 0.0) {
        if (y > 0.0) return Sector::Above;
        if (y < 0.0) return Sector::Below;
    }
    const double r = std::atan2(y, x);
    if (r < 0.0) return Sector::Below;
    if (r > kQuarterPi) return Sector::Above;
    return r == r ? Sector::Within : Sector::None;
}

// x / cw. Where cw is a power of two, x * (1 / cw) is the same number (both
// round the same exact value), and a multiplication costs a fraction of a
// division.
template <bool PowerOfTwo>
struct PerCell {
    double cw, inverse;
    double operator()(double x) const {
        if constexpr (PowerOfTwo)
            return x * inverse;
        else
            return x / cw;
    }
};

// The angle of one cell from its elevation and its eight neighbours (NaN
// where missing or off the grid), in D8 table order.
template <bool PowerOfTwo>
double dinf_angle(double z, const std::array<double, 8>& n, PerCell<PowerOfTwo> per_cell,
                  const std::array<double, 8>& distance) {
    double best = 0.0, angle = -1.0;
    bool found = false, all_present = true;
    for (const double v : n) all_present &= !std::isnan(v);
    const double diagonal = core::kSqrt2 * per_cell.cw;
    // (z - z_e1) / cw of the four orthogonal neighbours, each shared by two facets.
    std::array<double, 8> fall{};
    for (std::size_t k = 0; k < 8; k += 2) fall[k] = per_cell(z - n[k]);
    for (const DinfFacet& f : kFacets) {
        const double z1 = n[f.e1], z2 = n[f.e2];
        if (std::isnan(z1) || std::isnan(z2)) continue;
        const double s1 = fall[f.e1];
        const double s2 = per_cell(z1 - z2);
        if (s1 == 0.0 && s2 == 0.0) continue;
        const Sector where = sector(s2, s1);
        double s;
        switch (where) {
            case Sector::Below: s = s1; break;
            case Sector::Above: s = (z - z2) / diagonal; break;
            case Sector::Within: s = std::sqrt(s1 * s1 + s2 * s2); break;
            default: continue;
        }
        if (!(s > best)) continue;
        best = s;
        found = true;
        const double r = where == Sector::Below ? 0.0 : where == Sector::Above ? kQuarterPi : std::atan2(s2, s1);
        angle = f.sign * r + f.base;
        if (angle >= kTwoPi) angle -= kTwoPi;
        if (angle < 0.0) angle += kTwoPi;
    }
    if (found || all_present) return angle;
    // At edges and gaps: the direction of the steepest lower neighbour.
    double best_drop = 0.0;
    for (std::size_t k = 0; k < 8; ++k) {
        if (std::isnan(n[k])) continue;
        const double drop = (z - n[k]) / distance[k];
        if (drop > best_drop) {
            best_drop = drop;
            angle = static_cast<double>(k) * kPi / 4.0;
        }
    }
    return angle;
}

}  // namespace

core::Raster<double> flow_direction_dinf(const core::Raster<double>& dem) {
    const std::size_t rows = dem.rows(), cols = dem.cols();
    const double cw = dem.cell_size();
    std::array<double, 8> distance{};
    for (std::size_t k = 0; k < 8; ++k) distance[k] = core::D8_OFFSETS[k].distance * cw;
    const bool has_nodata = dem.nodata().has_value();
    // A neighbour's elevation, NaN where it is missing.
    auto neighbour = [&](const double* row, std::size_t c) {
        const double v = row[c];
        return has_nodata && dem.is_nodata(v) ? core::kNaN : v;
    };
    auto rows_of = [&](auto per_cell) {
        return core::parallel_rows<double>(rows, cols, core::kNaN, [&](std::size_t r, std::span<double> out) {
            // Rows above and below, null off the grid.
            const double* row[3] = {r > 0 ? dem.row(r - 1) : nullptr, dem.row(r),
                                    r + 1 < rows ? dem.row(r + 1) : nullptr};
            for (std::size_t c = 0; c < cols; ++c) {
                const double z = row[1][c];
                if (dem.is_nodata(z)) continue;
                std::array<double, 8> n;
                for (std::size_t k = 0; k < 8; ++k) {
                    const core::NeighbourStep& s = core::D8_OFFSETS[k];
                    const double* from = row[1 + s.dr];
                    const std::size_t at = c + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(s.dc));
                    n[k] = from && at < cols ? neighbour(from, at) : core::kNaN;  // -1 wraps past cols
                }
                out[c] = dinf_angle(z, n, per_cell, distance);
            }
        });
    };
    int exponent = 0;
    const bool power_of_two = std::frexp(cw, &exponent) == 0.5 && std::isfinite(1.0 / cw);
    auto angles = power_of_two ? rows_of(PerCell<true>{cw, 1.0 / cw}) : rows_of(PerCell<false>{cw, 0.0});
    auto result = dem.with_same_meta(std::move(angles));
    result.set_nodata(core::kNaN);
    return result;
}

}  // namespace velmora::hydrology
