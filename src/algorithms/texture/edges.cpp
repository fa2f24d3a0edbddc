/*
 * Computes the Sobel gradient magnitude and the four-neighbour Laplacian of a raster's interior
 * cells. Each public filter passes a row kernel, taken from core::IsaVariants<...>::pick(), to
 * interior_filter. interior_filter checks the size, starts every output cell as NaN and runs the
 * kernel only on rows 1 to rows-2. Each kernel writes columns 1 to cols-2, so the one-cell border
 * stays NaN.
 */
#include "algorithms/texture/edges.hpp"

#include <cmath>
#include <cstddef>
#include <span>

#include "core/numeric.hpp"
#include "core/vectorize.hpp"
#include "core/window.hpp"

namespace velmora::texture {

namespace {

using core::kNaN;

// NaN read as 0.
[[gnu::always_inline]] inline double or_zero(double v) { return std::isnan(v) ? 0.0 : v; }

// Sobel magnitudes of the cells 1 .. n of the row `mid` (n = cols - 2) into
// out[1 .. n]. Any NaN the arithmetic makes (infinite input) comes out as
// the one NaN of the library, whatever the instruction set.
[[gnu::always_inline]] inline void sobel_row(const double* __restrict up, const double* __restrict mid,
                                             const double* __restrict down, double* __restrict out, std::size_t n) {
    for (std::size_t c = 1; c <= n; ++c) {
        const double a = or_zero(up[c - 1]), b = or_zero(up[c]), cc = or_zero(up[c + 1]);
        const double d = or_zero(mid[c - 1]), f = or_zero(mid[c + 1]);
        const double g = or_zero(down[c - 1]), h = or_zero(down[c]), i = or_zero(down[c + 1]);
        // Example: with 1 down the right column (cc = f = i = 1) and 0 elsewhere, gx = 4 and gy =
        // 1 - 1 = 0, so m = 4.
        const double gx = (i + (2.0 * f + cc)) - (g + (a + 2.0 * d));
        const double gy = (i + (g + 2.0 * h)) - (cc + (a + 2.0 * b));
        const double m = std::sqrt(gy * gy + gx * gx);
        out[c] = std::isnan(m) ? kNaN : m;
    }
}

[[gnu::always_inline]] inline void laplacian_row(const double* __restrict up, const double* __restrict mid,
                                                 const double* __restrict down, double* __restrict out,
                                                 std::size_t n) {
    for (std::size_t c = 1; c <= n; ++c) {
        // Neighbours are not passed through or_zero here, so a NaN centre or edge neighbour makes
        // v NaN.
        const double v = (((up[c] + down[c]) + mid[c - 1]) + mid[c + 1]) + (-4.0 * mid[c]);
        out[c] = std::isnan(v) ? kNaN : v;
    }
}

using RowKernel = void (*)(const double*, const double*, const double*, double*, std::size_t);

core::Result<core::Raster<double>> interior_filter(const core::Raster<double>& data, RowKernel kernel,
                                                   const char* too_small) {
    const std::size_t rows = data.rows(), cols = data.cols();
    // This check also keeps cols - 2 from wrapping around as an unsigned value when it is passed
    // as n below.
    if (rows < 3 || cols < 3) return std::unexpected(core::Error::algorithm(too_small));
    return core::map_rows(data, kNaN, [&](std::size_t r, std::span<double> out) {
        if (r == 0 || r + 1 == rows) return;
        // out.data() is passed unshifted and the kernel writes out[1 .. cols-2], so columns 0 and
        // cols-1 keep the NaN fill.
        kernel(data.row(r - 1), data.row(r), data.row(r + 1), out.data(), cols - 2);
    });
}

}  // namespace

core::Result<core::Raster<double>> sobel_edge(const core::Raster<double>& data) {
    return interior_filter(data, core::IsaVariants<&sobel_row>::pick(), "Sobel requires at least 3x3 raster");
}

core::Result<core::Raster<double>> laplacian(const core::Raster<double>& data) {
    return interior_filter(data, core::IsaVariants<&laplacian_row>::pick(), "Laplacian requires at least 3x3 raster");
}

}  // namespace velmora::texture
