// Checks of the horizon scans that the Python functions cannot reach (wind
// directions and sectors, rasters of any transform) and of the row kernels
// against a plain per-step scan on large rough terrain. Built and run by
// test_horizons.py; prints one line per failed check and exits non-zero.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "algorithms/terrain/horizon.hpp"
#include "core/raster.hpp"

#include "check.hpp"

using namespace velmora;
using core::Buffer;
using core::Raster;

namespace {

// Degrees per radian and radians per degree.
constexpr double kDeg = 57.29577951308232;
constexpr double kRad = 0.017453292519943295;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Compares cell by cell with ==, counting two NaNs as equal, so the kernels must match the plain
// scan exactly.
bool same_cells(const Raster<double>& a, const Raster<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double x = a.data()[i], y = b.data()[i];
        if (!(x == y || (std::isnan(x) && std::isnan(y)))) return false;
    }
    return true;
}

// std::round rounds halves away from zero; each step's position is snapped to the nearest cell
// this way.
double nearest(double x) { return std::round(x); }

// The steepest angle times `scale` from (r, c) along (dr, dc), one
// arctangent per step, compared after scaling.
double direct(const Raster<double>& dem, std::size_t r, std::size_t c, double dr, double dc, std::uint64_t steps,
              bool down, double start, double scale) {
    // Steps k = 1..steps along (dr, dc). The scan stops at the first sample that is off the grid
    // or NaN, so cells beyond it are never seen. Each angle is scaled before it is compared with
    // `best`, which starts at `start`. With start 0, a horizon below horizontal counts as 0.
    const double z0 = dem(r, c);
    double best = start;
    for (std::uint64_t k = 1; k <= steps; ++k) {
        const double tr = dr * double(k), tc = dc * double(k);
        const double vr = nearest(tr + double(r)), vc = nearest(tc + double(c));
        // Written as a negated conjunction, so a NaN position also ends the scan.
        if (!(vr >= 0.0 && vr < double(dem.rows()) && vc >= 0.0 && vc < double(dem.cols()))) break;
        const double z = dem(std::size_t(vr), std::size_t(vc));
        if (std::isnan(z)) break;
        const double d = std::sqrt(tr * tr + tc * tc) * dem.cell_size();
        if (d < 2.220446049250313e-16) continue;
        // With `down`, depressions are measured instead of elevations.
        const double angle = std::atan((down ? z0 - z : z - z0) / d) * scale;
        if (angle > best) best = angle;
    }
    return best;
}

// Each column sums noise down the rows, and each row adds its own running sum along the columns.
Raster<double> rough(std::size_t rows, std::size_t cols, unsigned seed, double relief) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> noise(0.0, relief);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    Buffer<double> cells(rows * cols);
    std::vector<double> column(cols, 0.0);
    for (std::size_t r = 0; r < rows; ++r) {
        double along = 0.0;
        for (std::size_t c = 0; c < cols; ++c) {
            column[c] += noise(gen);
            along += noise(gen) * 0.3;
            // Rounded to centimetres: many equal differences and ratios.
            cells[r * cols + c] = std::round((column[c] + along) * 100.0) / 100.0;
        }
    }
    // Plateaus, a cliff and missing cells.
    for (std::size_t r = rows / 4; r < rows / 3; ++r)
        for (std::size_t c = cols / 5; c < cols / 2; ++c) cells[r * cols + c] = 250.0;
    // The right third of every row is raised by 3000, giving a cliff at column 2·cols/3.
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 2 * cols / 3; c < cols; ++c) cells[r * cols + c] += 3000.0;
    // About 1% of the cells are set to NaN after the cliff is added, so NaN overrides it.
    for (std::size_t i = 0; i < rows * cols; ++i)
        if (uniform(gen) < 0.01) cells[i] = kNaN;
    return *Raster<double>::from_vec(std::move(cells), rows, cols);
}

// The wind exposure of every cell over the given azimuths (degrees), by the
// plain scan.
Raster<double> wind_direct(const Raster<double>& dem, const std::vector<double>& azimuths, std::uint64_t radius) {
    // Azimuth a steps by (-cos a, sin a): azimuth 0 moves up the rows and 90 moves right. An
    // azimuth whose first step is off the grid or NaN keeps -inf and adds nothing.
    Buffer<double> cells(dem.size());
    for (std::size_t r = 0; r < dem.rows(); ++r)
        for (std::size_t c = 0; c < dem.cols(); ++c) {
            double sum = 0.0;
            for (double a : azimuths) {
                const double best = direct(dem, r, c, -std::cos(a * kRad), std::sin(a * kRad), radius, false, -kInf, kDeg);
                if (best != -kInf) sum += best;
            }
            // A NaN centre would make every angle NaN and leave the sum at 0, so NaN is written
            // explicitly.
            cells[r * dem.cols() + c] = std::isnan(dem(r, c)) ? kNaN : sum;
        }
    return *Raster<double>::from_vec(std::move(cells), dem.rows(), dem.cols());
}

void wind_sector_checks() {
    const Raster<double> dem = rough(23, 31, 5, 20.0);
    struct Case {
        double wind;
        double sector;
        std::uint64_t directions;
        std::vector<double> selected;
    };
    // The directions lie at 360/n spacing; `selected` lists those expected within the sector. For
    // example, 7 directions put one at 720/7 ≈ 102.86, within 5 of 100.
    const Case cases[] = {
        {350.0, 45.0, 8, {0.0, 315.0}},          // folded across north
        {10.0, 45.0, 8, {0.0, 45.0}},
        {180.0, 0.0, 4, {180.0}},                 // a difference of exactly the sector counts
        {0.0, 180.0, 3, {0.0, 120.0, 240.0}},
        {90.0, 45.0, 8, {45.0, 90.0, 135.0}},
        {-170.0, 20.0, 8, {180.0, 225.0, 270.0, 315.0}},  // the fold as written: 360 - 395 is below the sector
        {100.0, 5.0, 7, {(2.0 * 360.0) / 7.0}},
    };
    for (const Case& k : cases) {
        const terrain::WindExposureParams params{.wind_direction = k.wind, .radius = 6, .directions = k.directions,
                                                 .sector = k.sector};
        const auto out = terrain::wind_exposure(dem, params);
        const std::string what = "wind " + std::to_string(k.wind) + " sector " + std::to_string(k.sector);
        check(out.has_value() && same_cells(*out, wind_direct(dem, k.selected, 6)), what);
    }
    // With 4 directions, 180 is 10 away from 190, outside the sector of 5. A NaN wind fails every
    // comparison.
    for (double wind : {190.0, kNaN}) {
        const auto none = terrain::wind_exposure(
            dem, {.wind_direction = wind, .radius = 3, .directions = 4, .sector = 5.0});
        check(!none && none.error().message() == "Algorithm error: No directions selected for wind exposure",
              "no azimuth within the sector");
    }
    const auto nan_sector =
        terrain::wind_exposure(dem, {.wind_direction = 0.0, .radius = 3, .directions = 4, .sector = kNaN});
    // Only the failure is checked here, not its message.
    check(!nan_sector, "a NaN sector selects nothing");
}

// The row kernels against the plain scan, on terrain whose steepest angles
// lie close together in many cells.
void kernel_checks() {
    // Cell sizes with every mantissa bit set, or none, or an inexact one: the
    // distances that the kernels' quotients divide by.
    const double cell_sizes[] = {-1.5, 0x1.fffffffffffffp0, 0.3};
    for (int trial = 0; trial < 3; ++trial) {
        // Seeds come from relief · 10: 0, 40 and 4000.
        const double relief = trial == 0 ? 0.05 : trial == 1 ? 4.0 : 400.0;
        Raster<double> dem = rough(100, 1100, unsigned(relief * 10), relief);
        core::GeoTransform t = dem.transform();
        t.pixel_width = cell_sizes[trial];
        dem.set_transform(t);
        // Every cell is scanned in 16 directions out to 12 steps.
        const std::uint64_t radius = 12, n = 16;
        const auto svf = terrain::sky_view_factor(dem, radius, n);
        const auto pos = terrain::compute_openness(dem, radius, n, true);
        const auto neg = terrain::compute_openness(dem, radius, n, false);
        bool svf_ok = svf.has_value(), pos_ok = pos.has_value(), neg_ok = neg.has_value();
        for (std::size_t r = 0; r < dem.rows(); ++r)
            for (std::size_t c = 0; c < dem.cols(); ++c) {
                // At NaN cells only the sky view factor is checked, and it must be NaN.
                if (std::isnan(dem(r, c))) {
                    svf_ok = svf_ok && std::isnan((*svf)(r, c));
                    continue;
                }
                double sines = 0.0, up = 0.0, down = 0.0;
                for (std::uint64_t k = 0; k < n; ++k) {
                    // Here direction k = 0 moves down the rows, unlike the wind azimuths.
                    const double theta = (double(k) * 6.283185307179586) / double(n);
                    const double dr = std::cos(theta), dc = std::sin(theta);
                    // The sky view factor is 1 − mean sin² of the horizon angles. Openness is the
                    // mean of (90° − angle) in degrees, upward for positive and downward for
                    // negative. The values are compared with ==, so the order of operations must
                    // match the kernels'.
                    const double s = std::sin(direct(dem, r, c, dr, dc, radius, false, 0.0, 1.0));
                    sines += s * s;
                    up += (1.5707963267948966 - direct(dem, r, c, dr, dc, radius, false, 0.0, 1.0)) * kDeg;
                    down += (1.5707963267948966 - direct(dem, r, c, dr, dc, radius, true, 0.0, 1.0)) * kDeg;
                }
                svf_ok = svf_ok && (*svf)(r, c) == 1.0 - sines / double(n);
                pos_ok = pos_ok && (*pos)(r, c) == up / double(n);
                neg_ok = neg_ok && (*neg)(r, c) == down / double(n);
            }
        const std::string what = " relief " + std::to_string(relief);
        check(svf_ok, "sky view factor" + what);
        check(pos_ok, "positive openness" + what);
        check(neg_ok, "negative openness" + what);
        for (double azimuth : {0.0, 30.0, 217.5}) {
            // The azimuth is passed in radians, and the expected angles are in radians too,
            // starting from 0.
            const auto horizon = terrain::horizon_angle_map(dem, 40, azimuth * kRad);
            bool ok = horizon.has_value();
            // `ok` in the row condition stops the scan at the first failing row.
            for (std::size_t r = 0; ok && r < dem.rows(); ++r)
                for (std::size_t c = 0; c < dem.cols(); ++c) {
                    const double a = azimuth * kRad;
                    const double expected =
                        std::isnan(dem(r, c)) ? kNaN : direct(dem, r, c, -std::cos(a), std::sin(a), 40, false, 0.0, 1.0);
                    const double got = (*horizon)(r, c);
                    ok = ok && (got == expected || (std::isnan(got) && std::isnan(expected)));
                }
            check(ok, "horizon angle " + std::to_string(azimuth) + what);
        }
    }
}

}  // namespace

int main() {
    wind_sector_checks();
    kernel_checks();
    return exit_status();
}
