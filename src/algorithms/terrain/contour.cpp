#include "algorithms/terrain/contour.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/window.hpp"

namespace velmora::terrain {

namespace {

// Values closer than this are taken as equal: no line runs between them.
constexpr double kMinRise = 1e-15;

// The lowest level at or above the lower of the two values, when it also
// lies at or below the higher. The level's index k stays a floating-point
// whole number: for tiny intervals or huge values it exceeds every integer
// type, and the level base + interval * k is all that is needed.
std::optional<double> crossing(double z, double neighbour, double interval, double base) {
    if (std::isnan(neighbour)) return std::nullopt;
    const double lo = std::min(z, neighbour);
    const double hi = std::max(z, neighbour);
    const double k = std::ceil((lo - base) / interval);
    const double level = base + interval * k;
    if (hi - lo > kMinRise && lo <= level && level <= hi) return level;
    return std::nullopt;
}

}  // namespace

core::Result<core::Raster<double>> contour_lines(const core::Raster<double>& dem, double interval, double base) {
    if (interval <= 0.0) return std::unexpected(core::Error::algorithm("Contour interval must be > 0"));
    const std::size_t rows = dem.rows(), cols = dem.cols();
    return core::map_rows(dem, core::kNaN, [&](std::size_t r, std::span<double> out) {
        const double* row = dem.row(r);
        const double* below = r + 1 < rows ? dem.row(r + 1) : nullptr;
        for (std::size_t c = 0; c < cols; ++c) {
            const double z = row[c];
            if (std::isnan(z)) continue;
            std::optional<double> level;
            if (c + 1 < cols) level = crossing(z, row[c + 1], interval, base);
            if (!level && below) level = crossing(z, below[c], interval, base);
            if (level) out[c] = *level;
        }
    });
}

}  // namespace velmora::terrain
