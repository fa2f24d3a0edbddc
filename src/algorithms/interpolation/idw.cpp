// The plain case (fixed power, no radius, no point limit, no anisotropy)
// runs a block of cells across vector lanes against one point at a time,
// keeping each cell's sums in list order. For the usual power 2 the weight
// 1 / pow(s, 2) is taken as 1 / (s * s) wherever the two agree: the C
// library's pow is within 0.54 units in the last place of the exact power
// (its error before the final rounding stays below 0.04 units, and below
// 0.012 for results between 2^-80 and 2^80; the worst seen in 4e8 powers
// there was 0.0083), so when s * s lies well away from a rounding boundary
// (its exact error, found with one fused multiply-add, is under 0.45 of a
// unit in the last place, or 0.48 for 2^-40 <= s <= 2^40) pow returns that
// same double. The few lanes near a boundary call pow itself; the tests
// compare every weight with the C library's pow.
#include "algorithms/interpolation/idw.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "core/parallel.hpp"
#include "core/vectorize.hpp"

namespace velmora::interpolation {

namespace {

constexpr std::size_t kBlock = 16;

enum PowerKind : int { Zero, One, Two, Other };

// One block of up to kBlock cells (centres cx, cy; unused lanes are
// ignored) against every point: the weighted mean, or the first exact hit.
[[gnu::always_inline]] inline void idw_block_loop(const double* cx, const double* cy, const SamplePoint* points,
                                                  std::size_t n, double tolerance2, double power, int kind,
                                                  double* out) {
    double sw[kBlock] = {}, swv[kBlock] = {}, hit[kBlock] = {}, hit_value[kBlock] = {};
    double s[kBlock], w[kBlock];
    std::uint64_t near_boundary[kBlock];
    for (std::size_t i = 0; i < n; ++i) {
        const double px = points[i].x, py = points[i].y, v = points[i].value;
        for (std::size_t b = 0; b < kBlock; ++b) {
            const double dx = cx[b] - px, dy = cy[b] - py;
            const double d2 = dx * dx + dy * dy;
            const bool first_hit = hit[b] == 0.0 && d2 < tolerance2;
            hit_value[b] = first_hit ? v : hit_value[b];
            hit[b] = first_hit ? 1.0 : hit[b];
            s[b] = std::sqrt(d2);
        }
        if (kind == Two) {
            std::uint64_t any = 0;
            for (std::size_t b = 0; b < kBlock; ++b) {
                const double sq = s[b] * s[b];
                const double err = std::fma(s[b], s[b], -sq);
                const auto bits = std::bit_cast<std::uint64_t>(sq);
                const double binade = std::bit_cast<double>(bits & 0x7ff0000000000000ull);
                // 0x1p-500 <= s <= 0x1p500 keeps s * s and its error normal;
                // for 0x1p-40 <= s <= 0x1p40 pow's own error is smaller still.
                const bool moderate = s[b] >= 0x1p-40 && s[b] <= 0x1p40;
                const double margin = moderate ? 0.48 : 0.45;
                const bool clear = s[b] >= 0x1p-500 && s[b] <= 0x1p500 && (bits & 0xfffffffffffffull) != 0 &&
                                   std::abs(err) * 0x1p52 < margin * binade;
                w[b] = 1.0 / sq;
                near_boundary[b] = clear ? 0 : 1;
                any |= near_boundary[b];
            }
            if (any)
                for (std::size_t b = 0; b < kBlock; ++b)
                    if (near_boundary[b]) w[b] = 1.0 / std::pow(s[b], power);
        } else if (kind == One) {
            for (std::size_t b = 0; b < kBlock; ++b) w[b] = 1.0 / s[b];
        } else if (kind == Zero) {
            for (std::size_t b = 0; b < kBlock; ++b) w[b] = 1.0;
        } else {
            for (std::size_t b = 0; b < kBlock; ++b) w[b] = 1.0 / std::pow(s[b], power);
        }
        for (std::size_t b = 0; b < kBlock; ++b) {
            sw[b] += w[b];
            swv[b] += w[b] * v;
        }
    }
    for (std::size_t b = 0; b < kBlock; ++b)
        out[b] = hit[b] != 0.0 ? hit_value[b] : (sw[b] > 0.0 ? swv[b] / sw[b] : core::kNaN);
}

using IdwKernel = core::IsaVariants<idw_block_loop>;

// The mean distance from each point to its nearest point that differs from
// it by more than 1e-15 in x or y (1e-10 at least; 1.0 for a single point).
double mean_spacing(std::span<const SamplePoint> points) {
    if (points.size() == 1) return 1.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        core::stop_point();
        double best = std::numeric_limits<double>::max();
        for (std::size_t j = 0; j < points.size(); ++j) {
            if (j == i) continue;
            const double dx = points[i].x - points[j].x, dy = points[i].y - points[j].y;
            if (!(std::abs(dx) > 1e-15 || std::abs(dy) > 1e-15)) continue;
            best = std::min(best, dx * dx + dy * dy);
        }
        sum += std::sqrt(best);
    }
    const double mean = sum / static_cast<double>(points.size());
    return mean > 1e-10 ? mean : 1e-10;
}

struct Candidate {
    double d2;
    double value;
};

// Distances first, NaN last: a strict weak order even with NaN present.
bool closer(const Candidate& a, const Candidate& b) noexcept {
    if (std::isnan(a.d2)) return false;
    return std::isnan(b.d2) || a.d2 < b.d2;
}

}  // namespace

core::Result<core::Raster<double>> idw(std::span<const SamplePoint> points, const IdwParams& params) {
    if (points.empty()) return std::unexpected(core::Error::algorithm("No sample points provided"));
    if (params.adaptive) {
        const AdaptivePower& a = *params.adaptive;
        if (a.neighbors == 0)
            return std::unexpected(core::Error::invalid_parameter("neighbors", "0", "must be at least 1"));
        if (!(a.min_power <= a.max_power))
            return std::unexpected(core::Error::invalid_parameter(
                "min_power", core::shortest_text(a.min_power),
                "must not exceed max_power (" + core::shortest_text(a.max_power) + ")"));
    }
    const auto cells = grid_cells(params.rows, params.cols);
    if (!cells) return std::unexpected(cells.error());
    if (*cells == 0) return empty_grid(params.rows, params.cols, params.transform);

    const std::size_t rows = params.rows, cols = params.cols;
    const double tolerance2 = params.exact_tolerance * params.exact_tolerance;
    const bool plain = !params.max_radius && !params.max_points && !params.anisotropy && !params.adaptive;
    core::Buffer<double> out;
    if (plain) {
        const double p = params.power;
        const int kind = p == 0.0 ? Zero : p == 1.0 ? One : p == 2.0 ? Two : Other;
        const auto kernel = IdwKernel::pick();
        out = core::parallel_rows<double>(rows, cols, core::kNaN, [&](std::size_t r, std::span<double> row) {
            double cx[kBlock], cy[kBlock], block[kBlock];
            for (std::size_t c0 = 0; c0 < cols; c0 += kBlock) {
                if (points.size() > 4096) core::stop_point();  // else rows are short enough
                const std::size_t len = std::min(kBlock, cols - c0);
                for (std::size_t b = 0; b < kBlock; ++b) {
                    const CellCentre q = cell_centre(params.transform, r, c0 + std::min(b, len - 1));
                    cx[b] = q.x, cy[b] = q.y;
                }
                kernel(cx, cy, points.data(), points.size(), tolerance2, p, kind, block);
                std::copy(block, block + len, row.begin() + static_cast<std::ptrdiff_t>(c0));
            }
        });
    } else {
        const double radius2 = params.max_radius ? *params.max_radius * *params.max_radius : 0.0;
        double cos_a = 1.0, sin_a = 0.0, stretch = 1.0;
        const bool anisotropic = params.anisotropy && params.anisotropy->ratio > 0.0 && params.anisotropy->ratio < 1.0;
        if (anisotropic) {
            cos_a = std::cos(params.anisotropy->angle), sin_a = std::sin(params.anisotropy->angle);
            stretch = 1.0 / params.anisotropy->ratio;
        }
        const double reference = params.adaptive ? params.adaptive->reference_distance.value_or(mean_spacing(points))
                                                 : 1.0;
        struct CandidatesTag {};
        out = core::parallel_rows<double>(rows, cols, core::kNaN, [&](std::size_t r, std::span<double> row) {
            auto list = core::thread_scratch<CandidatesTag, Candidate>(points.size());
            for (std::size_t c = 0; c < cols; ++c) {
                if (points.size() > 4096) core::stop_point();
                const CellCentre q = cell_centre(params.transform, r, c);
                std::size_t n = 0;
                bool exact = false;
                for (const SamplePoint& p : points) {
                    const double dx = q.x - p.x, dy = q.y - p.y;
                    double d2;
                    if (anisotropic) {
                        const double u = cos_a * dx + sin_a * dy;
                        const double t = stretch * (cos_a * dy - sin_a * dx);
                        d2 = u * u + t * t;
                    } else {
                        d2 = dx * dx + dy * dy;
                    }
                    if (d2 < tolerance2) {
                        row[c] = p.value;
                        exact = true;
                        break;
                    }
                    if (params.max_radius && d2 > radius2) continue;
                    list[n++] = {d2, p.value};
                }
                if (exact || n == 0) continue;
                const bool too_many = params.max_points && n > *params.max_points;
                if (too_many || (params.adaptive && n > 1))
                    std::stable_sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n), closer);
                if (too_many) n = static_cast<std::size_t>(*params.max_points);
                double p = params.power;
                if (params.adaptive) {
                    const auto& a = *params.adaptive;
                    const std::size_t used = static_cast<std::size_t>(std::min<std::uint64_t>(a.neighbors, n));
                    double sum = 0.0;
                    for (std::size_t i = 0; i < used; ++i) sum += std::sqrt(list[i].d2);
                    const double local = sum / static_cast<double>(used);
                    p = std::min(a.max_power, std::max(a.min_power, params.power * std::pow(local / reference, a.gamma)));
                }
                double sw = 0.0, swv = 0.0;
                for (std::size_t i = 0; i < n; ++i) {
                    const double w = 1.0 / std::pow(std::sqrt(list[i].d2), p);
                    sw += w;
                    swv += w * list[i].value;
                }
                if (sw > 0.0) row[c] = swv / sw;
            }
        });
    }
    return grid_raster(std::move(out), rows, cols, params.transform);
}

}  // namespace velmora::interpolation
