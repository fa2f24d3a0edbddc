#include "algorithms/terrain/log_transform.hpp"

#include <cmath>

#include "core/window.hpp"

namespace velmora::terrain {

core::Raster<double> log_transform(const core::Raster<double>& data) {
    return core::map_rows(data, core::kNaN, [&](std::size_t r, std::span<double> out) {
        const double* in = data.row(r);
        for (std::size_t c = 0; c < out.size(); ++c) {
            const double x = in[c];
            if (data.is_nodata(x)) continue;
            out[c] = std::copysign(1.0, x) * std::log(std::abs(x) + 1.0);
        }
    });
}

}  // namespace velmora::terrain
