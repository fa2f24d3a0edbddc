// Running extremes (minima or maxima) over square windows whose cost per
// cell does not grow with the window: the van Herk / Gil-Werman method along
// rows, then along columns of those. Grey-level erosion and dilation and the
// focal minimum, maximum and range are built on them.
#pragma once

#include <cmath>
#include <cstddef>

#include "core/numeric.hpp"
#include "core/vectorize.hpp"

namespace velmora::core {

// The smaller (Max: larger) of a and b, or NaN when either is NaN. The
// operation is associative and commutative, so running extremes may group
// the cells of a window in any order and still give the window's extreme
// (up to the sign of a zero result), NaN as soon as one cell is NaN.
template <bool Max>
[[gnu::always_inline]] inline double extreme(double a, double b) {
    const double m = Max ? (b > a ? b : a) : (b < a ? b : a);
    return std::isunordered(a, b) ? kNaN : m;
}

// acc[i] = extreme(acc[i], x[i]).
template <bool Max>
[[gnu::always_inline]] inline void fold_row(double* __restrict acc, const double* __restrict x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) acc[i] = extreme<Max>(acc[i], x[i]);
}

// out[i] = extreme(a[i], b[i]).
template <bool Max>
[[gnu::always_inline]] inline void pair_row(double* __restrict out, const double* __restrict a,
                                            const double* __restrict b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = extreme<Max>(a[i], b[i]);
}

// The two row kernels, for this processor's instruction set.
template <bool Max>
struct ExtremeKernels {
    void (*fold)(double*, const double*, std::size_t) = IsaVariants<&fold_row<Max>>::pick();
    void (*pair)(double*, const double*, const double*, std::size_t) = IsaVariants<&pair_row<Max>>::pick();
};

// The minimum (Max: maximum) over the square of half-width h around every
// cell of the rows x cols grid `src` whose square fits on it, written to the
// same cell of `out` (rows h .. rows - h - 1, columns h .. cols - h - 1; the
// rest of `out` is not touched). Requires 2h < rows and 2h < cols. A NaN cell
// makes every window holding it NaN.
template <bool Max>
void square_extremes(const double* src, std::size_t rows, std::size_t cols, std::size_t h, double* out);

}  // namespace velmora::core
