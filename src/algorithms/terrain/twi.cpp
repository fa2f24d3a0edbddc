#include "algorithms/terrain/twi.hpp"

#include <cmath>
#include <limits>

#include "core/window.hpp"

namespace velmora::terrain {

core::Result<core::Raster<double>> twi(const core::Raster<double>& flow_acc, const core::Raster<double>& slope) {
    const std::size_t cols = flow_acc.cols();
    if (slope.rows() != flow_acc.rows() || slope.cols() != cols)
        return std::unexpected(core::Error::size_mismatch(flow_acc.rows(), cols, slope.rows(), slope.cols()));
    const double width = flow_acc.cell_size();
    return core::map_rows(flow_acc, std::numeric_limits<double>::quiet_NaN(),
                          [&](std::size_t r, std::span<double> out) {
                              const double* acc = flow_acc.row(r);
                              const double* beta = slope.row(r);
                              for (std::size_t c = 0; c < cols; ++c) {
                                  if (std::isnan(acc[c]) || std::isnan(beta[c])) continue;  // stays NaN
                                  const double area = (acc[c] + 1.0) * width;
                                  const double b = beta[c] > kTwiMinSlope ? beta[c] : kTwiMinSlope;
                                  out[c] = std::log(area / std::tan(b));
                              }
                          });
}

}  // namespace velmora::terrain
