/*
 * Fills each output row with |x| + 1, takes the logarithm of the whole row in place, then restores
 * the sign of x and sets missing cells to NaN.
 */
#include "algorithms/terrain/log_transform.hpp"

#include <cmath>

#include "core/fastmath.hpp"
#include "core/window.hpp"

namespace velmora::terrain {

core::Raster<double> log_transform(const core::Raster<double>& data) {
    return core::map_rows(data, core::kNaN, [&](std::size_t r, std::span<double> out) {
        const double* in = data.row(r);
        // ln(|x| + 1) across the row (the C library's values), then the sign.
        for (std::size_t c = 0; c < out.size(); ++c) out[c] = std::abs(in[c]) + 1.0;
        core::log_each(out, out);
        // The nodata test reads the input row, because out now holds logarithms rather than the
        // original values.
        for (std::size_t c = 0; c < out.size(); ++c)
            out[c] = data.is_nodata(in[c]) ? core::kNaN : std::copysign(1.0, in[c]) * out[c];
    });
}

}  // namespace velmora::terrain
