#include "algorithms/terrain/horizon.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/angles.hpp"
#include "core/fastmath.hpp"
#include "core/numeric.hpp"
#include "core/vectorize.hpp"
#include "core/window.hpp"

namespace velmora::terrain {

using core::kNaN;

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// A line's steps shorter than this (machine epsilon) give no angle.
constexpr double kShortest = 2.220446049250313e-16;

// The unit step of a line in (row, column) space.
struct Ray {
    double dr;
    double dc;
};

// Which elevation difference a line climbs: toward higher ground for the
// horizon, toward lower ground for negative openness.
enum class Sight { Up, Down };

// What every line of a call shares.
struct Scan {
    const core::Raster<double>& dem;
    std::uint64_t steps;  // at most what a line on this grid can use
    Sight sight;
    double start;  // the running maximum's start: 0, or -inf when a line may add nothing
    bool tame;     // fused_quotients_exact(dem)
};

// A line leaves the grid within rows + cols + 2 steps whatever its
// direction: |dr| + |dc| is 1 or more for a unit step, so by then the
// offset along rows or columns exceeds the grid's extent by more than half a
// cell. Every step after the first one off the grid is never looked at, so
// the larger count changes nothing.
std::uint64_t reachable_steps(const core::Raster<double>& dem, std::uint64_t steps) {
    return std::min<std::uint64_t>(steps, dem.rows() + dem.cols() + 2);
}

// The steepest elevation angle (radians) from cell (r, c), elevation z0,
// along `ray`, or scan.start when no step gives a larger one: one arctangent
// per step, in the order of the steps.
double steepest_angle(const Scan& scan, std::size_t r, std::size_t c, double z0, Ray ray) {
    const core::Raster<double>& dem = scan.dem;
    const double cell_size = dem.cell_size();
    const double row = static_cast<double>(r), col = static_cast<double>(c);
    double best = scan.start;
    for (std::uint64_t k = 1; k <= scan.steps; ++k) {
        const double along = static_cast<double>(k);
        const double offset_r = ray.dr * along, offset_c = ray.dc * along;
        const auto visited_r = core::index_within(offset_r + row, dem.rows());
        const auto visited_c = core::index_within(offset_c + col, dem.cols());
        if (!visited_r || !visited_c) break;
        const double z = dem(*visited_r, *visited_c);
        if (std::isnan(z)) break;
        const double d = std::sqrt(offset_r * offset_r + offset_c * offset_c) * cell_size;
        if (d < kShortest) continue;
        const double rise = scan.sight == Sight::Up ? z - z0 : z0 - z;
        // A NaN angle (from infinite elevations) never replaces the maximum.
        const double angle = std::atan(rise / d);
        if (angle > best) best = angle;
    }
    return best;
}

// --- the row kernel -------------------------------------------------------------
//
// Cells of a row are scanned side by side, one step of a line at a time for
// all of them, in the order of the steps; each cell keeps exactly what the
// plain scan keeps, in two forms that make the row fast:
//
// * Which cell a step visits. The row of step k is the same for every cell
//   of the row, and is computed as the plain scan computes it. The column is
//   nearest(c + t) for t = k * dc; its offset from c is the same for every c
//   unless the sum c + t, rounded to a double, can land on the other side of
//   a half-integer than the exact sum: only when t itself lies within the
//   sum's rounding error of a half-integer. Such steps (t = 0.5 exactly, say)
//   are taken cell by cell as written.
//
// * The running maximum of the angles. The angle of a step is atan(ratio),
//   ratio = rise / d, and the kernel keeps the largest ratio instead, with
//   one arctangent per line at the end. That equals the largest angle when
//   no two distinct ratios come so close that the C library's arctangent
//   (accurate to about an ulp) could order their angles the other way round.
//   The kernel also keeps the largest ratio below the maximum; only when that
//   one is such a close rival (almost never on real terrain) is the cell's
//   line scanned again step by step, one arctangent per step.

constexpr double kMaxFinite = std::numeric_limits<double>::max();

// One step for a run of cells: elevations `z` (the visited cells, NaN where
// the line ends), the cells' own elevations `z0` (NaN once a cell's line has
// ended, so that nothing more counts), and the two largest ratios so far.
struct StepRun {
    const double* z;
    double* z0;
    double* best;
    double* second;
    std::size_t n;
    double d;
    double inverse;  // 1 / d, for Quotient::Fused
    bool measured;
};

// How a kernel computes rise / d. Division is the slowest vector
// instruction, and every cell divides once per step; with fused
// multiply-adds the correctly rounded quotient comes from the rounded
// reciprocal y = 1 / d in three cheaper operations: q = rise * y is within
// an ulp of the quotient, the remainder rise - q * d is exact in one fused
// operation, and q + remainder * y, rounded once, is exactly rise / d
// rounded (Markstein's theorem). It holds while no value involved comes near
// the ends of the double range: Fused runs only where the elevations and the
// distance are tame (see fused_quotients_exact), and only on instruction sets
// with fused multiply-adds; Divide everywhere else gives the same bits.
enum class Quotient { Divide, Fused };

template <Sight S, Quotient Q>
[[gnu::always_inline]] inline void step_run(const StepRun& t) {
    const double* __restrict z = t.z;
    double* __restrict z0 = t.z0;
    double* __restrict best = t.best;
    double* __restrict second = t.second;
    const double d = t.d, inverse = t.inverse;
    if (!t.measured) {
        for (std::size_t i = 0; i < t.n; ++i) z0[i] = z[i] == z[i] ? z0[i] : kNaN;
        return;
    }
    for (std::size_t i = 0; i < t.n; ++i) {
        const double v = z[i], own = z0[i];
        z0[i] = v == v ? own : kNaN;
        const double rise = S == Sight::Up ? v - own : own - v;
        double x;
        if constexpr (Q == Quotient::Fused) {
            const double q = rise * inverse;
            const double remainder = __builtin_fma(-q, d, rise);
            // A zero rise gives a zero of its sign, as dividing does.
            x = rise == 0.0 ? q : __builtin_fma(remainder, inverse, q);
        } else {
            x = rise / d;
        }
        // atan(-inf) is atan of the lowest double: the floor keeps "no angle
        // yet" (-inf) apart from an angle of -90 degrees.
        x = x < -kMaxFinite ? -kMaxFinite : x;
        const double b = best[i], s = second[i];
        const bool above = x > b;
        const bool between = x < b && x > s;
        second[i] = above ? b : (between ? x : s);
        best[i] = above ? x : b;
    }
}

using StepRunFn = void (*)(const StepRun&);

// The step kernels of this processor: one that divides, and one that takes
// fused quotients where the instruction set has them (else it divides too).
struct StepKernels {
    StepRunFn divide;
    StepRunFn fused;
};

template <Sight S>
StepKernels step_kernels_of() {
    using Divide = core::IsaVariants<&step_run<S, Quotient::Divide>>;
    using Fused = core::IsaVariants<&step_run<S, Quotient::Fused>>;
    return {Divide::pick(), core::pick_variant<StepRunFn>(Fused::avx512, Fused::avx2, Divide::baseline)};
}

StepKernels step_kernels(Sight sight) {
    return sight == Sight::Up ? step_kernels_of<Sight::Up>() : step_kernels_of<Sight::Down>();
}

// Whether every rise and ratio of the grid stays far inside the normal range
// (elevations 0 or of magnitude 2^-400 to 2^400, NaN cells aside), so that
// the fused quotients are exact for distances of 2^-60 to 2^60: rises are 0
// or of magnitude 2^-452 to 2^401, ratios 2^-512 to 2^461.
bool fused_quotients_exact(const core::Raster<double>& dem) {
    bool tame = true;
    for (const double z : dem.data()) {
        const double a = std::abs(z);
        tame &= (a == 0.0) | ((a >= 0x1p-400) & (a <= 0x1p400)) | (z != z);
    }
    return tame;
}

bool fused_distance(double d) { return d >= 0x1p-60 && d <= 0x1p60; }

// Whether the largest ratio's arctangent is certainly the largest angle:
// every other ratio is at most `second`, and the angles of two ratios differ
// by at least their difference times the smallest slope of atan between
// them; that must exceed twice the error of the C library's arctangent with
// a wide margin (2^-46 relative, or the subnormal ulp).
inline bool rivals_cannot_win(double best, double second) {
    const double largest = std::max(std::abs(best), std::abs(second));
    const double error = 0x1p-46 * std::min(largest, 2.0) + 0x1p-1000;
    // -inf: no other ratio at all.
    return (second == -kInfinity) | (best - second > error * (1.0 + largest * largest));
}

// One step of a line from a row's cells, the same for all of them.
struct Step {
    const double* visited_row;
    double offset_c;    // k * dc
    double d;           // horizontal distance
    bool measured;      // d is at least machine epsilon: the step gives an angle
    bool shared;        // every cell's visited column is its own plus `shift`
    bool fused;         // the fused quotients are exact for this step
    std::ptrdiff_t shift;
};

// The steps that the lines from row r along `ray` take, into `steps`: up to
// the first one whose row is off the grid (every line of the row stops there)
// or whose columns are off the grid for every cell.
void row_steps(const Scan& scan, Ray ray, std::size_t r, std::vector<Step>& steps) {
    const core::Raster<double>& dem = scan.dem;
    const double row = static_cast<double>(r), cell_size = dem.cell_size();
    const auto cols = static_cast<std::ptrdiff_t>(dem.cols());
    // The rounding error of c + t is below half an ulp of cols + |t|; a
    // margin eight times that keeps t's half-integer test on the safe side.
    const double extent = static_cast<double>(dem.cols()) + 1.0;
    steps.clear();
    for (std::uint64_t k = 1; k <= scan.steps; ++k) {
        const double along = static_cast<double>(k);
        const double offset_r = ray.dr * along, offset_c = ray.dc * along;
        const auto visited_r = core::index_within(offset_r + row, dem.rows());
        if (!visited_r) break;
        Step s{dem.row(*visited_r), offset_c, 0.0, false, false, false, 0};
        s.d = std::sqrt(offset_r * offset_r + offset_c * offset_c) * cell_size;
        // A NaN distance gives NaN angles, which never raise a maximum.
        s.measured = s.d >= kShortest;
        s.fused = scan.tame && fused_distance(s.d);
        if (std::isfinite(offset_c)) {
            const double whole = std::floor(offset_c);
            const double fraction = offset_c - whole;  // exact
            const double margin = (extent + std::abs(offset_c)) * 0x1p-50;
            if (std::abs(fraction - 0.5) > margin) {
                s.shared = true;
                s.shift = static_cast<std::ptrdiff_t>(whole) + (fraction > 0.5 ? 1 : 0);
                if (s.shift >= cols || s.shift <= -cols) break;
            }
        }
        steps.push_back(s);
    }
}

constexpr std::size_t kRun = 256;

// A line's steepest angle is atan(best) with two exceptions that keep their
// value: a zero ratio (atan(+-0) is +-0), and -inf, which marks a line
// without any angle. The C library takes its slow road for zero arguments,
// which are common here (every line that sees no rise), so the arctangent
// is taken of 1 in their place (any nonzero value would do) and the folds
// pick the kept value where kept(best) holds: angle_of(best, raw).
[[gnu::always_inline]] inline bool kept(double best) { return (best == 0.0) | (best == -kInfinity); }

[[gnu::always_inline]] inline double angle_of(double best, double raw) { return kept(best) ? best : raw; }

struct CellRun {
    const double* x;
    double* out;
    std::size_t n;
};

[[gnu::always_inline]] inline void ones_for_kept(const CellRun& t) {
    const double* __restrict x = t.x;
    double* __restrict out = t.out;
    for (std::size_t i = 0; i < t.n; ++i) out[i] = kept(x[i]) ? 1.0 : x[i];
}

// How many cells of a run have a close rival.
struct RivalRun {
    const double* best;
    const double* second;
    std::size_t n;
};

[[gnu::always_inline]] inline std::size_t count_rivals(const RivalRun& t) {
    const double* __restrict best = t.best;
    const double* __restrict second = t.second;
    std::size_t rivals = 0;
    for (std::size_t i = 0; i < t.n; ++i)
        rivals += static_cast<std::size_t>(!rivals_cannot_win(best[i], second[i]));
    return rivals;
}

// The steepest angle along one line of every cell of row r, as
// angle_of(best[c], raw[c]) (NaN cells: unspecified). `steps` and `second`
// are scratch.
void steepest_angles(const Scan& scan, Ray ray, const StepKernels& kernels, std::size_t r, std::span<double> best,
                     std::span<double> raw, std::vector<Step>& steps, std::span<double> second) {
    const std::size_t cols = scan.dem.cols();
    const double* own = scan.dem.row(r);
    row_steps(scan, ray, r, steps);
    double z0[kRun], z[kRun];
    for (std::size_t c0 = 0; c0 < cols; c0 += kRun) {
        const std::size_t n = std::min(kRun, cols - c0);
        std::copy_n(own + c0, n, z0);
        std::fill_n(best.data() + c0, n, scan.start);
        std::fill_n(second.data() + c0, n, -kInfinity);
        for (const Step& s : steps) {
            const double* src = s.visited_row;
            const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(c0) + s.shift;
            const double* visited = z;
            if (s.shared && first >= 0 && first + static_cast<std::ptrdiff_t>(n) <= static_cast<std::ptrdiff_t>(cols)) {
                visited = src + first;  // the whole run is on the grid
            } else if (s.shared) {
                // Columns off the grid end their lines: NaN.
                const auto span = static_cast<std::ptrdiff_t>(n);
                const auto lo = std::clamp<std::ptrdiff_t>(-first, 0, span);
                const auto hi = std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(cols) - first, lo, span);
                std::fill(z, z + lo, kNaN);
                std::copy(src + first + lo, src + first + hi, z + lo);
                std::fill(z + hi, z + span, kNaN);
            } else {
                for (std::size_t i = 0; i < n; ++i) {
                    const auto vc = core::index_within(s.offset_c + static_cast<double>(c0 + i), cols);
                    z[i] = vc ? src[*vc] : kNaN;
                }
            }
            const StepRunFn run = s.fused ? kernels.fused : kernels.divide;
            run({visited, z0, best.data() + c0, second.data() + c0, n, s.d, 1.0 / s.d, s.measured});
        }
    }
    static const auto ones = core::IsaVariants<&ones_for_kept>::pick();
    ones({best.data(), raw.data(), cols});
    core::atan_each(raw, raw);
    // The rare close rivals: counted over the whole row first, looked at one
    // by one only when present.
    static const auto count = core::IsaVariants<&count_rivals>::pick();
    if (count({best.data(), second.data(), cols}) == 0) return;
    for (std::size_t c = 0; c < cols; ++c)
        if (!std::isnan(own[c]) && !rivals_cannot_win(best[c], second[c]))
            raw[c] = steepest_angle(scan, r, c, own[c], ray);
}

// Scans every ray from every cell, row by row in parallel. For each row and
// each ray in order, fold({best, raw, acc, spare}) adds the steepest angles
// along the ray, angle_of(best[c], raw[c]), to the row's accumulators, which
// start at 0 (`spare` is scratch of the row's length); finish(acc) turns an
// accumulator into the cell's value. NaN cells are NaN.
struct RowAngles {
    std::span<const double> best;
    std::span<const double> raw;
    std::span<double> acc;
    std::span<double> spare;
};

template <class Fold, class Finish>
core::Raster<double> scan_rows(const Scan& scan, std::span<const Ray> rays, Fold&& fold, Finish&& finish) {
    const std::size_t cols = scan.dem.cols();
    const StepKernels kernels = step_kernels(scan.sight);
    return core::map_rows(scan.dem, kNaN, [&](std::size_t r, std::span<double> out) {
        std::vector<double> best(cols), raw(cols), acc(cols, 0.0), second(cols);
        std::vector<Step> steps;
        for (std::size_t i = 0; i < rays.size(); ++i) {
            core::stop_point();
            steepest_angles(scan, rays[i], kernels, r, best, raw, steps, second);
            // `second` is free again: the fold's scratch.
            fold(RowAngles{best, raw, acc, second});
        }
        const double* z = scan.dem.row(r);
        for (std::size_t c = 0; c < cols; ++c)
            if (!std::isnan(z[c])) out[c] = finish(acc[c]);
    });
}

// The members' folds over a row, vectorised: acc gains each cell's term of
// one line, angle_of(best, raw) being its steepest angle.
struct FoldRun {
    const double* best;
    const double* raw;
    const double* sines;  // sin(raw), for the sky view factor
    double* acc;
    std::size_t n;
};

[[gnu::always_inline]] inline void horizon_fold(const FoldRun& t) {
    const double* __restrict best = t.best;
    const double* __restrict raw = t.raw;
    double* __restrict acc = t.acc;
    for (std::size_t i = 0; i < t.n; ++i) acc[i] = angle_of(best[i], raw[i]);
}

[[gnu::always_inline]] inline void sky_fold(const FoldRun& t) {
    const double* __restrict best = t.best;
    const double* __restrict sines = t.sines;
    double* __restrict acc = t.acc;
    // A zero angle adds sin(0)^2 = 0.
    for (std::size_t i = 0; i < t.n; ++i) acc[i] += best[i] == 0.0 ? 0.0 : sines[i] * sines[i];
}

[[gnu::always_inline]] inline void openness_fold(const FoldRun& t) {
    const double* __restrict best = t.best;
    const double* __restrict raw = t.raw;
    double* __restrict acc = t.acc;
    // Each direction's term is in degrees before it is added.
    for (std::size_t i = 0; i < t.n; ++i)
        acc[i] += (core::kHalfPi - angle_of(best[i], raw[i])) * core::kDegreesPerRadian;
}

[[gnu::always_inline]] inline void wind_fold(const FoldRun& t) {
    const double* __restrict best = t.best;
    const double* __restrict raw = t.raw;
    double* __restrict acc = t.acc;
    // The maximum of the angles in degrees is the maximum in radians
    // converted: rounding a product keeps the order of its factors. A line
    // that evaluated no step adds nothing (adding +0 to a sum that starts at
    // +0 changes nothing).
    for (std::size_t i = 0; i < t.n; ++i)
        acc[i] += best[i] == -kInfinity ? 0.0 : angle_of(best[i], raw[i]) * core::kDegreesPerRadian;
}

core::Result<void> check_direction_count(std::uint64_t directions) {
    if (directions > kMaxHorizonDirections)
        return std::unexpected(core::Error::invalid_parameter(
            "directions", std::to_string(directions),
            "at most " + std::to_string(kMaxHorizonDirections) + " directions are supported"));
    return {};
}

// The n equally spaced directions, angle (k * 2 pi) / n from increasing rows
// toward increasing columns.
std::vector<Ray> direction_table(std::uint64_t n) {
    std::vector<Ray> rays(n);
    for (std::uint64_t k = 0; k < n; ++k) {
        const double theta = (static_cast<double>(k) * core::kTwoPi) / static_cast<double>(n);
        rays[k] = {std::cos(theta), std::sin(theta)};
    }
    return rays;
}

// A compass azimuth in radians: north is toward row 0, east toward
// increasing columns.
Ray compass_step(double azimuth) { return {-std::cos(azimuth), std::sin(azimuth)}; }

core::Result<void> check_radius_and_directions(std::uint64_t radius, std::uint64_t directions) {
    if (radius == 0 || directions == 0)
        return std::unexpected(core::Error::algorithm("Radius and directions must be > 0"));
    return check_direction_count(directions);
}

}  // namespace

core::Result<core::Raster<double>> horizon_angle_map(const core::Raster<double>& dem, std::uint64_t max_distance,
                                                     double azimuth) {
    if (max_distance == 0) return std::unexpected(core::Error::algorithm("Radius must be > 0"));
    const Scan scan{dem, reachable_steps(dem, max_distance), Sight::Up, 0.0, fused_quotients_exact(dem)};
    // A non-finite azimuth makes the step NaN: its first position is off the
    // grid, so the line stops at once and the angle stays 0.
    const Ray ray = compass_step(azimuth);
    return scan_rows(
        scan, std::span<const Ray>(&ray, 1),
        [](const RowAngles& a) {
            static const auto fold = core::IsaVariants<&horizon_fold>::pick();
            fold({a.best.data(), a.raw.data(), nullptr, a.acc.data(), a.acc.size()});
        },
        [](double angle) { return angle; });
}

core::Result<core::Raster<double>> sky_view_factor(const core::Raster<double>& dem, std::uint64_t radius,
                                                   std::uint64_t directions) {
    if (auto valid = check_radius_and_directions(radius, directions); !valid) return std::unexpected(valid.error());
    const std::vector<Ray> rays = direction_table(directions);
    const Scan scan{dem, reachable_steps(dem, radius), Sight::Up, 0.0, fused_quotients_exact(dem)};
    const double n = static_cast<double>(directions);
    return scan_rows(
        scan, rays,
        [](const RowAngles& a) {
            // The angles start at 0, so they are never negative here. raw
            // holds no zeros (atan is 0 only at 0), so the C library's sine
            // stays on its fast road.
            static const auto fold = core::IsaVariants<&sky_fold>::pick();
            core::sin_each(a.raw, a.spare);
            fold({a.best.data(), a.raw.data(), a.spare.data(), a.acc.data(), a.acc.size()});
        },
        [n](double sum) { return 1.0 - sum / n; });
}

core::Result<core::Raster<double>> compute_openness(const core::Raster<double>& dem, std::uint64_t radius,
                                                    std::uint64_t directions, bool positive) {
    if (auto valid = check_radius_and_directions(radius, directions); !valid) return std::unexpected(valid.error());
    const std::vector<Ray> rays = direction_table(directions);
    const Scan scan{dem, reachable_steps(dem, radius), positive ? Sight::Up : Sight::Down, 0.0,
                    fused_quotients_exact(dem)};
    const double n = static_cast<double>(directions);
    return scan_rows(
        scan, rays,
        [](const RowAngles& a) {
            static const auto fold = core::IsaVariants<&openness_fold>::pick();
            fold({a.best.data(), a.raw.data(), nullptr, a.acc.data(), a.acc.size()});
        },
        [n](double sum) { return sum / n; });
}

core::Result<core::Raster<double>> wind_exposure(const core::Raster<double>& dem, const WindExposureParams& params) {
    if (params.radius == 0) return std::unexpected(core::Error::algorithm("Radius must be > 0"));
    if (auto valid = check_direction_count(params.directions); !valid) return std::unexpected(valid.error());
    std::vector<Ray> rays;
    for (std::uint64_t k = 0; k < params.directions; ++k) {
        const double azimuth = (static_cast<double>(k) * 360.0) / static_cast<double>(params.directions);
        if (params.wind_direction) {
            // The angular difference, folded to the shorter way round.
            const double apart = std::abs(azimuth - *params.wind_direction);
            const double folded = apart > 180.0 ? 360.0 - apart : apart;
            if (!(folded <= params.sector)) continue;
        }
        rays.push_back(compass_step(azimuth * core::kRadiansPerDegree));
    }
    if (rays.empty()) return std::unexpected(core::Error::algorithm("No directions selected for wind exposure"));
    const Scan scan{dem, reachable_steps(dem, params.radius), Sight::Up, -kInfinity, fused_quotients_exact(dem)};
    return scan_rows(
        scan, rays,
        [](const RowAngles& a) {
            static const auto fold = core::IsaVariants<&wind_fold>::pick();
            fold({a.best.data(), a.raw.data(), nullptr, a.acc.data(), a.acc.size()});
        },
        [](double sum) { return sum; });
}

}  // namespace velmora::terrain
