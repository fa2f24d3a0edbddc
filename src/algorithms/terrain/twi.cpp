/*
 * Computes the wetness index in place over the accumulation raster's own storage, row by row in
 * parallel, once the slope raster is known to have the same shape.
 */
#include "algorithms/terrain/twi.hpp"

#include <cmath>
#include <limits>

#include "core/parallel.hpp"

namespace velmora::terrain {

core::Result<core::Raster<double>> twi(core::Raster<double> flow_acc, const core::Raster<double>& slope) {
    const std::size_t rows = flow_acc.rows(), cols = flow_acc.cols();
    if (slope.rows() != rows || slope.cols() != cols)
        return std::unexpected(core::Error::size_mismatch(rows, cols, slope.rows(), slope.cols()));
    const double width = flow_acc.cell_size();
    // Each cell's index is written over its own accumulation.
    const std::span<double> cells = flow_acc.mutable_data();
    // Each task writes only its own row of `cells`, so rows need no locking.
    core::parallel_for(rows, core::row_grain(cols), [&](std::size_t r) {
        double* acc = cells.data() + r * cols;
        const double* beta = slope.row(r);
        for (std::size_t c = 0; c < cols; ++c) {
            if (std::isnan(acc[c]) || std::isnan(beta[c])) {
                acc[c] = std::numeric_limits<double>::quiet_NaN();
                continue;
            }
            // E.g. acc 9 and width 30 give area 300. A slope of 0.0005 is raised to 0.001, so the
            // index is ln(300 / tan 0.001), about 12.61.
            const double area = (acc[c] + 1.0) * width;
            const double b = beta[c] > kTwiMinSlope ? beta[c] : kTwiMinSlope;
            acc[c] = std::log(area / std::tan(b));
        }
    });
    // Declares NaN as nodata, so the cells set to NaN above read as missing.
    flow_acc.set_nodata(std::numeric_limits<double>::quiet_NaN());
    return flow_acc;
}

}  // namespace velmora::terrain
