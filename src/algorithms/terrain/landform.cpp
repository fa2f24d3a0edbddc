#include "algorithms/terrain/landform.hpp"

#include <cmath>
#include <span>

#include "algorithms/terrain/position.hpp"
#include "algorithms/terrain/slope.hpp"
#include "core/parallel.hpp"

namespace velmora::terrain {

namespace {

// Deviations at or below this count as none: the index is flat over the grid.
constexpr double kMinDeviation = 1e-10;

struct Standardisation {
    double mean = 0.0;
    double deviation = 0.0;

    double operator()(double v) const { return deviation > kMinDeviation ? (v - mean) / deviation : 0.0; }
};

// Mean and population standard deviation of the non-NaN cells, from plain
// sums of the values and their squares taken in row-major order on one
// thread, so that the classes never depend on how the grid was split.
Standardisation standardisation(std::span<const double> values) {
    double n = 0.0, sum = 0.0, squares = 0.0;
    for (const double v : values) {
        if (std::isnan(v)) continue;
        n += 1.0;
        sum += v;
        squares += v * v;
    }
    if (n == 0.0) return {};
    const double mean = sum / n;
    const double variance = squares / n - mean * mean;
    return {mean, variance > 0.0 ? std::sqrt(variance) : 0.0};
}

// Position of a standardised index against the threshold: 0 above t, 1 in
// the middle band [-t, t], 2 below -t.
int band(double z, double t) { return z > t ? 0 : (z < -t ? 2 : 1); }

double landform_class(double zs, double zl, double slope, const LandformParams& p) {
    const int fine = band(zs, p.tpi_threshold), coarse = band(zl, p.tpi_threshold);
    const bool steep = slope >= p.slope_threshold;
    if (fine == 1) {
        if (coarse == 0) return steep ? 4.0 : 5.0;
        if (coarse == 1) return steep ? 7.0 : 6.0;
        return 8.0;
    }
    return (fine == 0 ? 1.0 : 9.0) + coarse;
}

}  // namespace

core::Raster<double> landform_classification(const core::Raster<double>& dem, const LandformParams& params) {
    core::Raster<double> fine = tpi(dem, params.small_radius);
    const core::Raster<double> coarse = tpi(dem, params.large_radius);
    const core::Raster<double> slopes = slope(dem, {.units = SlopeUnits::Degrees, .cell_scale = 1.0});
    const Standardisation zs = standardisation(fine.data());
    const Standardisation zl = standardisation(coarse.data());
    // Each class depends on its own cell only, so the classes overwrite the
    // fine index in place instead of taking a fourth grid.
    const std::span<double> cells = fine.mutable_data();
    const std::size_t cols = dem.cols();
    core::parallel_for(dem.rows(), core::row_grain(cols), [&](std::size_t r) {
        const double* c_row = coarse.row(r);
        const double* s_row = slopes.row(r);
        double* out = cells.data() + r * cols;
        for (std::size_t c = 0; c < cols; ++c) {
            const double s = out[c], l = c_row[c], slope_deg = s_row[c];
            out[c] = std::isnan(s) || std::isnan(l) || std::isnan(slope_deg)
                         ? core::kNaN
                         : landform_class(zs(s), zl(l), slope_deg, params);
        }
    });
    fine.set_nodata(core::kNaN);
    return fine;
}

}  // namespace velmora::terrain
