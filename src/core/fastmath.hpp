// Elementwise transcendental functions over spans, with the C library's
// results.
//
// The terrain kernels spend much of their time in the C library's scalar
// trigonometric functions. These versions compute each value to about 2^-62
// relative accuracy in double-double arithmetic, vectorised across cells, and
// return the nearest double whenever that accuracy proves it is the correctly
// rounded result and the exact value is not so close to a rounding midpoint
// that the C library could round the other way (about 94% of cells). The
// remaining cells, and arguments outside the fast range, are computed by the
// C library itself. Results are therefore the C library's, bit for bit,
// whatever instruction set runs the vector code.
#pragma once

#include <span>

namespace velmora::core {

// out[i] = atan(x[i]) for every i; `out` may be `x` itself.
void atan_each(std::span<const double> x, std::span<double> out);

// out[i] = atan2(y[i], x[i]) for every i; `out` may be `y` or `x` itself.
void atan2_each(std::span<const double> y, std::span<const double> x, std::span<double> out);

// out[i] = sin(x[i]) and cos(x[i]) for every i; `out` may be `x` itself.
void sin_each(std::span<const double> x, std::span<double> out);
void cos_each(std::span<const double> x, std::span<double> out);
// Both at once, for half the work of the two calls; either output may be `x`.
void sincos_each(std::span<const double> x, std::span<double> sin_out, std::span<double> cos_out);

// The Gaussian of an arccosine, for the angles between unit vectors:
// out[i] = exp(-(a * a) / scale) with a = acos(x[i]) where a <= limit, and
// `beyond` where a > limit (a NaN angle gives its NaN Gaussian). Each step is
// the C library's, bit for bit; fastest where the arguments are at least
// 15/16 (angles up to about 20 degrees). `out` may be `x` itself.
void acos_gaussian_each(std::span<const double> x, double limit, double scale, double beyond,
                        std::span<double> out);

// out[i] = log(x[i]); fastest for arguments of at least 1. `out` may be `x`.
void log_each(std::span<const double> x, std::span<double> out);

}  // namespace velmora::core
