#include "algorithms/terrain/geomorphons.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "core/fastmath.hpp"
#include "core/parallel.hpp"
#include "core/vectorize.hpp"

namespace velmora::terrain {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kRadiansPerDegree = 0.017453292519943295;

struct Direction {
    std::ptrdiff_t dr, dc;
    double factor;  // step length in cells
};

constexpr double kDiagonal = 1.4142135623730951;
constexpr std::array<Direction, 8> kDirections{{
    {-1, 0, 1.0},        // north
    {-1, 1, kDiagonal},  // north-east
    {0, 1, 1.0},         // east
    {1, 1, kDiagonal},   // south-east
    {1, 0, 1.0},         // south
    {1, -1, kDiagonal},  // south-west
    {0, -1, 1.0},        // west
    {-1, -1, kDiagonal}, // north-west
}};

struct ScratchTag;

// One step of the scans of n neighbouring cells in one direction: z holds
// the cells visited at this step, b the scans' own elevations (NaN once a
// scan has met a NaN cell, so that every later ratio is NaN and changes
// nothing), up and down the largest rise and drop ratio so far (0 for none).
[[gnu::always_inline]] inline void scan_step(const double* z, double* b, double* up, double* down, std::size_t n,
                                             double distance) {
    for (std::size_t i = 0; i < n; ++i) {
        const double zi = z[i];
        const double bi = zi != zi ? zi : b[i];
        b[i] = bi;
        const double q = (zi - bi) / distance;
        up[i] = q > up[i] ? q : up[i];
        const double nq = -q;
        down[i] = nq > down[i] ? nq : down[i];
    }
}

using ScanStep = core::IsaVariants<&scan_step>;

// The landform of each of the 3^8 patterns, indexed by the labels + 1 read
// as base-3 digits, north the lowest.
const std::array<std::uint8_t, 6561>& landform_table() {
    static const std::array<std::uint8_t, 6561> table = [] {
        std::array<std::uint8_t, 6561> t{};
        for (std::size_t index = 0; index < t.size(); ++index) {
            GeomorphonPattern pattern;
            for (std::size_t k = 0, rest = index; k < 8; ++k, rest /= 3)
                pattern[k] = static_cast<std::int8_t>(static_cast<int>(rest % 3) - 1);
            t[index] = static_cast<std::uint8_t>(classify_pattern(pattern));
        }
        return t;
    }();
    return table;
}

}  // namespace

std::size_t count_segments(const GeomorphonPattern& pattern, std::int8_t label) {
    std::size_t starts = 0;
    bool all = true;
    for (std::size_t i = 0; i < 8; ++i) {
        if (pattern[i] != label) {
            all = false;
            continue;
        }
        if (pattern[(i + 7) % 8] != label) ++starts;  // a run begins here
    }
    return all ? 1 : starts;
}

Geomorphon classify_pattern(const GeomorphonPattern& pattern) {
    int m = 0, n = 0;
    for (const std::int8_t label : pattern) {
        m += label == 1;
        n += label == -1;
    }
    if (m == 0 && n == 0) return Geomorphon::Flat;
    if (m == 0 && n == 8) return Geomorphon::Peak;
    if (m == 0 && n >= 6) return Geomorphon::Ridge;
    if (m == 0 && n >= 4) return Geomorphon::Shoulder;
    if (n == 0 && m == 8) return Geomorphon::Pit;
    if (n == 0 && m >= 6) return Geomorphon::Valley;
    if (n == 0 && m >= 4) return Geomorphon::Footslope;
    if (m >= 1 && n >= 1) {
        const std::size_t rises = count_segments(pattern, 1);
        const std::size_t drops = count_segments(pattern, -1);
        if (n > m && rises <= 1 && n >= 5) return Geomorphon::Spur;
        if (n < m && drops <= 1 && m >= 5) return Geomorphon::Hollow;
        if (drops == 1 && n >= 5) return Geomorphon::Ridge;
        if (rises == 1 && m >= 5) return Geomorphon::Valley;
    }
    if (n >= 3 && n > m) return Geomorphon::Spur;
    if (n < m && m >= 3) return Geomorphon::Hollow;
    return Geomorphon::Slope;
}

core::Result<core::Raster<std::uint8_t>> geomorphons(const core::Raster<double>& dem, std::size_t radius,
                                                     double flatness_degrees) {
    if (radius == 0) return std::unexpected(core::Error::algorithm("Radius must be > 0"));
    const double threshold = flatness_degrees * kRadiansPerDegree;
    const std::size_t rows = dem.rows();
    const std::size_t cols = dem.cols();
    // Steps of max(rows, cols) or more leave the grid in every direction.
    const std::size_t reach = std::min(radius, std::max(rows, cols));
    const double cell_size = dem.cell_size();
    const auto step = ScanStep::pick();
    const auto& landforms = landform_table();

    auto codes = core::parallel_rows<std::uint8_t>(rows, cols, 0, [&](std::size_t r, std::span<std::uint8_t> out) {
        // Per direction, the largest rise and drop ratio (z - z0) / distance
        // met before the scan stops, 0 when there is none.
        const std::span<double> scratch = core::thread_scratch<ScratchTag, double>(17 * cols);
        const std::span<double> base = scratch.subspan(16 * cols, cols);
        std::array<std::span<double>, 8> rise, drop;
        const double* z0 = dem.row(r);
        for (std::size_t k = 0; k < 8; ++k) {
            rise[k] = scratch.subspan(2 * k * cols, cols);
            drop[k] = scratch.subspan((2 * k + 1) * cols, cols);
            std::fill(rise[k].begin(), rise[k].end(), 0.0);
            std::fill(drop[k].begin(), drop[k].end(), 0.0);
            const Direction dir = kDirections[k];
            // base[c] is z0 until the scan from c meets a NaN cell; from then
            // on it is NaN, so every later ratio is NaN and changes nothing.
            std::copy(z0, z0 + cols, base.begin());
            for (std::size_t j = 1; j <= reach; ++j) {
                const std::ptrdiff_t shift = static_cast<std::ptrdiff_t>(j);
                const std::ptrdiff_t rj = static_cast<std::ptrdiff_t>(r) + dir.dr * shift;
                if (rj < 0 || rj >= static_cast<std::ptrdiff_t>(rows)) break;
                if (dir.dc != 0 && j >= cols) break;
                // Columns whose visited cell is inside the grid.
                const std::size_t lo = dir.dc < 0 ? j : 0;
                const std::size_t hi = dir.dc > 0 ? cols - j : cols;
                const double* z = dem.row(static_cast<std::size_t>(rj)) + (dir.dc > 0 ? j : 0);
                const double distance = static_cast<double>(j) * cell_size * dir.factor;
                step(z, base.data() + lo, rise[k].data() + lo, drop[k].data() + lo, hi - lo, distance);
            }
        }
        // The steepest rise is the arctangent of the largest rise ratio, the
        // steepest drop that of the largest drop ratio (the C library's
        // arctangent is odd and does not decrease between these ratios).
        core::atan_each(scratch.first(16 * cols), scratch.first(16 * cols));
        for (std::size_t c = 0; c < cols; ++c) {
            if (std::isnan(z0[c])) continue;
            std::size_t index = 0;
            for (std::size_t k = 8; k-- > 0;) {
                const double g = rise[k][c] > 0.0 ? rise[k][c] : -kInf;
                const double d = drop[k][c] > 0.0 ? drop[k][c] : -kInf;
                const int label = (g > threshold && g >= d) ? 1 : ((d > g && d > threshold) ? -1 : 0);
                index = index * 3 + static_cast<std::size_t>(label + 1);
            }
            out[c] = landforms[index];
        }
    });
    auto result = dem.with_same_meta(std::move(codes));
    result.set_nodata(0.0);
    return result;
}

}  // namespace velmora::terrain
