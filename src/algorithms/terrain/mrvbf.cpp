#include "algorithms/terrain/mrvbf.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "core/parallel.hpp"
#include "core/vectorize.hpp"
#include "core/window.hpp"

namespace velmora::terrain {

using core::kNaN;

namespace {

using Grid = core::Raster<double>;

// Percentile radius at step P: 3 * 2^P cells, never beyond `cap` (a quarter
// of the shorter grid side); written so that no power of two overflows.
std::size_t percentile_radius(std::size_t step, std::size_t cap) {
    if (step >= 62 || (std::size_t{3} << step) > cap) return cap;
    return std::size_t{3} << step;
}

// Slope in percent of the interior cells whose eight neighbours are present;
// every other cell is NaN. The centre takes no part.
core::Buffer<double> slope_percent(const Grid& dem) {
    const double denom = 8.0 * dem.cell_size();
    return core::parallel_rows<double>(dem.rows(), dem.cols(), kNaN, [&](std::size_t r, std::span<double> out) {
        if (r == 0 || r + 1 >= dem.rows()) return;
        const double* up = dem.row(r - 1);
        const double* mid = dem.row(r);
        const double* down = dem.row(r + 1);
        for (std::size_t c = 1; c + 1 < dem.cols(); ++c) {
            const core::Window3 w = core::window_at(up, mid, down, c);
            if (core::any_neighbour_nan(w)) continue;
            const double gx = core::horn_gx(w) / denom;
            const double gy = core::horn_gy(w) / denom;
            out[c] = std::sqrt(gx * gx + gy * gy) * 100.0;
        }
    });
}

// Cells per block of the percentile count: eight lanes of counters stay in
// registers while the block's window slides over the neighbouring rows.
constexpr std::size_t kLanes = 8;

// For the block of kLanes cells centred at z[0 .. kLanes), adds to below[l]
// the number of cells among w[l + 0 .. l + width) (one row of the window of
// lane l) that are strictly lower than z[l], and to used[l] the number that
// are present (not NaN) when CountUsed.
template <bool CountUsed>
[[gnu::always_inline]] inline void count_block(const double* z, const double* w, std::size_t width,
                                               std::int64_t* below, std::int64_t* used) {
    std::array<std::int64_t, kLanes> lower{}, present{};
    for (std::size_t k = 0; k < width; ++k)
        for (std::size_t l = 0; l < kLanes; ++l) {
            lower[l] += w[k + l] < z[l] ? 1 : 0;
            if constexpr (CountUsed) present[l] += w[k + l] == w[k + l] ? 1 : 0;
        }
    for (std::size_t l = 0; l < kLanes; ++l) {
        below[l] += lower[l];
        if constexpr (CountUsed) used[l] += present[l];
    }
}

void count_block_all(const double* z, const double* w, std::size_t width, std::int64_t* below, std::int64_t* used) {
    count_block<true>(z, w, width, below, used);
}
void count_block_lower(const double* z, const double* w, std::size_t width, std::int64_t* below,
                       std::int64_t* used) {
    count_block<false>(z, w, width, below, used);
}

// The elevation percentile of every present cell: the share of the present
// cells of its square window (clipped to the grid, centre included) that lie
// strictly lower. Missing cells are NaN. Counts are whole numbers, so rows in
// parallel give the same result as one row after another.
core::Buffer<double> elevation_percentile(const Grid& dem, std::size_t radius) {
    const std::size_t rows = dem.rows(), cols = dem.cols();
    const bool any_missing = std::any_of(dem.data().begin(), dem.data().end(), [](double v) { return std::isnan(v); });
    // Without missing cells the count of present cells is the clipped window's area.
    const auto count = any_missing ? core::IsaVariants<&count_block_all>::pick()
                                   : core::IsaVariants<&count_block_lower>::pick();
    return core::parallel_rows<double>(rows, cols, kNaN, [&](std::size_t r, std::span<double> out) {
        std::vector<std::int64_t> below(cols + kLanes, 0), used(cols + kLanes, 0);
        std::vector<double> z(cols + kLanes, kNaN);  // the row, padded to whole blocks
        std::copy_n(dem.row(r), cols, z.begin());
        const std::size_t r0 = r >= radius ? r - radius : 0, r1 = std::min(rows - 1, r + radius);
        std::vector<double> window_row(cols + 2 * radius + kLanes, kNaN);  // a row with NaN margins
        for (std::size_t rr = r0; rr <= r1; ++rr) {
            std::copy_n(dem.row(rr), cols, window_row.begin() + radius);
            for (std::size_t c = 0; c < cols; c += kLanes)
                count(z.data() + c, window_row.data() + c, 2 * radius + 1, below.data() + c, used.data() + c);
        }
        const std::size_t window_rows = r1 - r0 + 1;
        for (std::size_t c = 0; c < cols; ++c) {
            if (std::isnan(z[c])) continue;
            const std::size_t c0 = c >= radius ? c - radius : 0, c1 = std::min(cols - 1, c + radius);
            const double present = any_missing ? static_cast<double>(used[c])
                                                : static_cast<double>(window_rows * (c1 - c0 + 1));
            out[c] = static_cast<double>(below[c]) / present;
        }
    });
}

// Folds step P's score into an index: a score above 0.5 becomes score + P +
// 0.5 where that beats the cell's value so far.
void accumulate(double score, double step, double& index) {
    if (!(score > 0.5)) return;
    const double value = score + step + 0.5;
    if (value > index || std::isnan(index)) index = value;
}

// One step: scores every cell where slope and percentile are present and
// folds the scores into both indices.
void score_step(const core::Buffer<double>& slope, const core::Buffer<double>& pctl, double threshold,
                double shape, std::size_t step, std::span<double> valley, std::span<double> ridge) {
    const double p = static_cast<double>(step);
    core::parallel_ranges(slope.size(), 16384, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            double vf = 0.0, rf = 0.0;
            if (!std::isnan(slope[i]) && !std::isnan(pctl[i])) {
                const double flat = 1.0 / (1.0 + std::pow(slope[i] / threshold, shape));
                // fmin takes the other operand when the flatness is NaN.
                vf = std::fmin(flat, 1.0 - pctl[i]);
                rf = std::fmin(flat, pctl[i]);
            }
            accumulate(vf, p, valley[i]);
            accumulate(rf, p, ridge[i]);
        }
    });
}

// The next, smoother DEM: every interior cell becomes the mean of the present
// values of its 3 x 3 window (read in the order a .. i), unless all nine are
// missing; border cells keep their values.
Grid smoothed(const Grid& dem) {
    const std::size_t rows = dem.rows(), cols = dem.cols();
    auto next = core::parallel_rows<double>(rows, cols, kNaN, [&](std::size_t r, std::span<double> out) {
        std::copy_n(dem.row(r), cols, out.begin());
        if (r == 0 || r + 1 >= rows) return;
        const double* up = dem.row(r - 1);
        const double* mid = dem.row(r);
        const double* down = dem.row(r + 1);
        for (std::size_t c = 1; c + 1 < cols; ++c) {
            const core::Window3 w = core::window_at(up, mid, down, c);
            double sum = 0.0;
            std::size_t n = 0;
            for (const double v : {w.a, w.b, w.c, w.d, w.e, w.f, w.g, w.h, w.i})
                if (!std::isnan(v)) {
                    sum += v;
                    ++n;
                }
            if (n > 0) out[c] = sum / static_cast<double>(n);
        }
    });
    return dem.with_same_meta(std::move(next));
}

Grid index_raster(const Grid& dem, core::Buffer<double> values) {
    auto out = dem.with_same_meta(std::move(values));
    out.set_nodata(kNaN);
    return out;
}

}  // namespace

core::Result<MrvbfResult> mrvbf(const core::Raster<double>& dem, const MrvbfParams& params) {
    if (params.steps == 0) return std::unexpected(core::Error::algorithm("Steps must be > 0"));
    const std::size_t cells = dem.size();
    core::Buffer<double> valley(cells, 0.0), ridge(cells, 0.0);
    const std::size_t radius_cap = std::min(dem.rows(), dem.cols()) / 4;
    Grid current = dem.with_same_meta(core::Buffer<double>(dem.data().begin(), dem.data().end()));
    for (std::size_t step = 0; step < params.steps; ++step) {
        const double threshold =
            params.initial_slope_threshold / std::pow(params.threshold_factor, static_cast<double>(step));
        const auto slope = slope_percent(current);
        const auto pctl = elevation_percentile(current, percentile_radius(step, radius_cap));
        score_step(slope, pctl, threshold, params.shape, step, valley, ridge);
        // The DEM after the last step is not used: no need to smooth it.
        if (step + 1 < params.steps) current = smoothed(current);
    }
    // Cells missing in the DEM score nothing, even where smoothing has filled
    // them in for the sake of their neighbours.
    for (std::size_t i = 0; i < cells; ++i)
        if (std::isnan(dem.data()[i])) valley[i] = ridge[i] = 0.0;
    return MrvbfResult{index_raster(dem, std::move(valley)), index_raster(dem, std::move(ridge))};
}

}  // namespace velmora::terrain
