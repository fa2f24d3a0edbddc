#include "core/fastmath.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace velmora::core {

namespace {

struct DoubleDouble {
    double hi, lo;
};

// atan(k / 64) for k = 0..64 as unevaluated sums hi + lo (200-bit reference),
// split in two arrays so that vector code can gather each part.
constexpr double kAtanHi[65] = {
    0x0.0p+0,
    0x1.fff555bbb729bp-7,
    0x1.ffd55bba97625p-6,
    0x1.7fb818430da2ap-5,
    0x1.ff55bb72cfdeap-5,
    0x1.3f59f0e7c559dp-4,
    0x1.7ee182602f10fp-4,
    0x1.be39ebe6f07c3p-4,
    0x1.fd5ba9aac2f6ep-4,
    0x1.1e1fafb043727p-3,
    0x1.3d6eee8c6626cp-3,
    0x1.5c9811e3ec26ap-3,
    0x1.7b97b4bce5b02p-3,
    0x1.9a6a8e96c8626p-3,
    0x1.b90d7529260a2p-3,
    0x1.d77d5df205736p-3,
    0x1.f5b75f92c80ddp-3,
    0x1.09dc597d86362p-2,
    0x1.18bf5a30bf178p-2,
    0x1.278372057ef46p-2,
    0x1.362773707ebccp-2,
    0x1.44aa436c2af0ap-2,
    0x1.530ad9951cd4ap-2,
    0x1.614840309cfe2p-2,
    0x1.6f61941e4def1p-2,
    0x1.7d5604b63b3f7p-2,
    0x1.8b24d394a1b25p-2,
    0x1.98cd5454d6b18p-2,
    0x1.a64eec3cc23fdp-2,
    0x1.b3a911da65c6cp-2,
    0x1.c0db4c94ec9f0p-2,
    0x1.cde53432c1351p-2,
    0x1.dac670561bb4fp-2,
    0x1.e77eb7f175a34p-2,
    0x1.f40dd0b541418p-2,
    0x1.0039c73c1a40cp-1,
    0x1.0657e94db30d0p-1,
    0x1.0c6145b5b43dap-1,
    0x1.1255d9bfbd2a9p-1,
    0x1.1835a88be7c13p-1,
    0x1.1e00babdefeb4p-1,
    0x1.23b71e2cc9e6ap-1,
    0x1.2958e59308e31p-1,
    0x1.2ee628406cbcap-1,
    0x1.345f01cce37bbp-1,
    0x1.39c391cd4171ap-1,
    0x1.3f13fb89e96f4p-1,
    0x1.445065b795b56p-1,
    0x1.4978fa3269ee1p-1,
    0x1.4e8de5bb6ec04p-1,
    0x1.538f57b89061fp-1,
    0x1.587d81f732fbbp-1,
    0x1.5d58987169b18p-1,
    0x1.6220d115d7b8ep-1,
    0x1.66d663923e087p-1,
    0x1.6b798920b3d99p-1,
    0x1.700a7c5784634p-1,
    0x1.748978fba8e0fp-1,
    0x1.78f6bbd5d315ep-1,
    0x1.7d528289fa093p-1,
    0x1.819d0b7158a4dp-1,
    0x1.85d69576cc2c5p-1,
    0x1.89ff5ff57f1f8p-1,
    0x1.8e17aa99cc05ep-1,
    0x1.921fb54442d18p-1};
constexpr double kAtanLo[65] = {
    0x0.0p+0,
    -0x1.220c39d4dff50p-61,
    -0x1.5ec431444912cp-60,
    -0x1.86ef8f794f105p-63,
    -0x1.c934d86d23f1dp-60,
    0x1.ac4ce285df847p-58,
    -0x1.cfb654c0c3d98p-58,
    0x1.f7b8f29a05987p-58,
    -0x1.cd37686760c17p-59,
    -0x1.b485914dacf8cp-59,
    0x1.61a3b0ce9281bp-57,
    -0x1.054ab2c010f3dp-58,
    0x1.347b0b4f881cap-58,
    0x1.cf601e7b4348ep-59,
    0x1.17b10d2e0e5abp-61,
    0x1.c648d1534597ep-57,
    0x1.8ab6e3cf7afbdp-57,
    0x1.62e47390cb865p-56,
    0x1.30ca4748b1bf9p-57,
    -0x1.077cdd36dfc81p-56,
    -0x1.963a544b672d8p-57,
    -0x1.5d5e43c55b3bap-56,
    -0x1.2566480884082p-57,
    -0x1.a725715711f00p-56,
    -0x1.c63aae6f6e918p-56,
    0x1.69c885c2b249ap-56,
    0x1.b6d0ba3748fa8p-56,
    0x1.9e6c988fd0a77p-56,
    -0x1.24dec1b50b7ffp-56,
    0x1.ae187b1ca5040p-56,
    -0x1.cc1ce70934c34p-56,
    -0x1.a2cfa4418f1adp-56,
    0x1.a2b7f222f65e2p-56,
    0x1.0e53dc1bf3435p-56,
    -0x1.a3992dc382a23p-57,
    -0x1.b32c949c9d593p-55,
    -0x1.d5b495f6349e6p-56,
    0x1.974fa13b5404fp-58,
    -0x1.2bdaee1c0ee35p-58,
    0x1.c621cec00c301p-55,
    -0x1.928df287a668fp-58,
    0x1.c421c9f38224ep-57,
    -0x1.09e73b0c6c087p-56,
    0x1.c5d5e9ff0cf8dp-55,
    0x1.1021137c71102p-55,
    -0x1.2304331d8bf46p-55,
    0x1.ecf8b492644f0p-56,
    -0x1.f76d0163f79c8p-56,
    0x1.2419a87f2a458p-56,
    0x1.4a33dbeb3796cp-55,
    -0x1.1bb74abda520cp-55,
    -0x1.5e5c9d8c5a950p-56,
    0x1.0028e4bc5e7cap-57,
    -0x1.2b785350ee8c1p-57,
    -0x1.6ea6febe8bbbap-56,
    -0x1.a80386188c50ep-55,
    -0x1.8c34d25aadef6p-56,
    0x1.7b2a6165884a1p-59,
    0x1.406a089803740p-55,
    0x1.560821e2f3aa9p-55,
    -0x1.bf76229d3b917p-56,
    0x1.6b66e7fc8b8c3p-57,
    -0x1.55b9a5e177a1bp-55,
    -0x1.ec182ab042f61p-56,
    0x1.1a62633145c07p-55};

constexpr double kHalfPiHi = 0x1.921fb54442d18p+0;
constexpr double kHalfPiLo = 0x1.1a62633145c07p-54;

// Arguments whose magnitude lies outside [2^-500, 2^500] (and NaN, inf) go to
// the C library: the double-double steps below could underflow or overflow.
constexpr double kFastMin = 0x1p-500;
constexpr double kFastMax = 0x1p500;
// Bound on the relative error of the double-double result.
constexpr double kErrorBound = 0x1p-62;
// The C library's arctangents are not always correctly rounded: their error
// reaches about 0.522 units in the last place (measured over millions of
// arguments, for atan and atan2 alike), so where the exact value lies within
// 0.022 units of a rounding midpoint they may round the other way.
// Results that close to a midpoint are left to the C library itself, which
// keeps every result identical to it.
constexpr double kMidpointMargin = 1.0 / 32.0;

// a + b as hi + lo exactly (no magnitude precondition).
inline DoubleDouble two_sum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// base + sign * atan(r) for r = rh + rl in [0, 1] given in double-double, as
// the nearest double, with a flag telling whether that double is provably the
// C library's value (see kMidpointMargin). Callers reduce their arguments to
// this form with base 0, pi/2 or pi and sign +1 or -1.
//
// r is written as c + the rest, c = k/64 the nearest table point, and
// atan(r) = atan(c) + atan(t) with t = (r - c) / (1 + r c), |t| <= 1/128,
// whose series needs terms up to t^11 for 2^-84 truncation error.
//
// Written without branches so that the cell loops vectorise: callers compute
// both sides of every choice and select one.
inline double atan_reduced(double rh, double rl, double base_hi, double base_lo, double sign, bool& exact) {
    // Round to the nearest multiple of 1/64 (ties to even) by the 1.5 * 2^52
    // shift, which also leaves the table index in the low bits (an integer
    // read of those bits vectorises where a float-to-int conversion does not).
    const double shifted = rh * 64.0 + 0x1.8p52;
    const double c = (shifted - 0x1.8p52) * 0x1p-6;
    // The bound keeps the index inside the table for any argument, NaN too.
    const std::uint64_t k = std::min<std::uint64_t>(std::bit_cast<std::uint64_t>(shifted) & 127, 64);

    // numerator r - c: rh - c is exact (Sterbenz), rl is added in double-double
    const DoubleDouble num = two_sum(rh - c, rl);
    // denominator 1 + r c, with the product rh * c split exactly by an fma
    const double ph = rh * c;
    const double pl = std::fma(rh, c, -ph) + rl * c;
    const double dh = 1.0 + ph;
    const double dl = ((1.0 - dh) + ph) + pl;
    // t = num / den in double-double. Divisions dominate the cost of this
    // function, so th is taken from the reciprocal: it need not be rounded
    // correctly, since tl recovers the exact remainder by an fma.
    const double inv_dh = 1.0 / dh;
    const double th = num.hi * inv_dh;
    const double tl = ((std::fma(-th, dh, num.hi) + num.lo) - th * dl) * inv_dh;

    const double t2 = th * th;
    const double series =
        t2 * (-0x1.5555555555555p-2 +
              t2 * (0x1.999999999999ap-3 + t2 * (-0x1.2492492492492p-3 + t2 * (0x1.c71c71c71c71cp-4 +
                                                                                t2 * -0x1.745d1745d1746p-4))));
    const double tail = th * series;  // atan(t) - t

    const DoubleDouble head = two_sum(kAtanHi[k], th);
    const double low = ((kAtanLo[k] + tl) + tail) + head.lo;
    // With a zero base the first sum is exact, so one formula serves all cases.
    const DoubleDouble sum = two_sum(base_hi, sign * head.hi);
    const DoubleDouble y = two_sum(sum.hi, (base_lo + sign * low) + sum.lo);

    // Accept y.hi when the exact value lies at least kMidpointMargin of a unit
    // in the last place away from the rounding midpoints around it; half the
    // gap to the next double below is the narrower side.
    const double below = std::bit_cast<double>(std::bit_cast<std::uint64_t>(y.hi) - 1);
    const double gap = y.hi - below;
    exact = std::fabs(y.lo) + kErrorBound * y.hi < (0.5 - kMidpointMargin) * gap;
    return y.hi;
}

// The value of a constant, hidden from the optimiser. Where the compiler knows
// a lane can only take a few constant values it replaces the arithmetic by a
// table lookup, which then keeps the loop from vectorising.
inline double opaque(double v) {
    asm("" : "+x"(v));
    return v;
}

inline bool in_fast_range(double magnitude) { return (magnitude >= kFastMin) & (magnitude <= kFastMax); }

// Lanes outside the fast range compute garbage that the caller redoes with
// the C library.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void atan_block(
    const double* __restrict x, double* __restrict out, unsigned char* __restrict exact, std::size_t n) {
    const double half_pi_hi = opaque(kHalfPiHi), half_pi_lo = opaque(kHalfPiLo);
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) {
        // |x| <= 1 is reduced already; above, atan(|x|) = pi/2 - atan(1/|x|).
        const double ax = std::fabs(x[i]);
        const bool inverted = ax > 1.0;
        const double recip = 1.0 / ax;
        const double recip_lo = -std::fma(recip, ax, -1.0) * recip;  // 1/ax = recip + recip_lo to 2^-105
        const double quarter_turns = inverted ? 1.0 : 0.0;
        bool ok = false;
        const double y = atan_reduced(inverted ? recip : ax, inverted ? recip_lo : 0.0, quarter_turns * half_pi_hi,
                                      quarter_turns * half_pi_lo, 1.0 - 2.0 * quarter_turns, ok);
        out[i] = std::copysign(y, x[i]);
        exact[i] = in_fast_range(ax) & ok;
    }
}

__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void atan2_block(
    const double* __restrict y, const double* __restrict x, double* __restrict out,
    unsigned char* __restrict exact, std::size_t n) {
    const double half_pi_hi = opaque(kHalfPiHi), half_pi_lo = opaque(kHalfPiLo);
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) {
        // With the smaller magnitude over the larger, r is in [0, 1]:
        //   |y| <= |x|, x > 0:  atan(r)         |y| > |x|, x > 0:  pi/2 - atan(r)
        //   |y| <= |x|, x < 0:  pi - atan(r)    |y| > |x|, x < 0:  pi/2 + atan(r)
        // and the sign of y is that of the result.
        const double ay = std::fabs(y[i]);
        const double ax = std::fabs(x[i]);
        const bool steep = ay > ax;
        const bool west = x[i] < 0.0;
        const double num = steep ? ax : ay;
        const double den = steep ? ay : ax;
        const double inv_den = 1.0 / den;
        const double rh = num * inv_den;
        const double rl = -std::fma(rh, den, -num) * inv_den;  // num/den = rh + rl to 2^-104
        // base = quarter_turns * pi/2 (exact: a scaling by 0, 1 or 2); the
        // arithmetic form vectorises where nested selections do not.
        const double quarter_turns =
            static_cast<double>(static_cast<int>(steep) + 2 * static_cast<int>(west & !steep));
        const double sign = (steep ^ west) ? -1.0 : 1.0;
        bool ok = false;
        const double angle =
            atan_reduced(rh, rl, quarter_turns * half_pi_hi, quarter_turns * half_pi_lo, sign, ok);
        out[i] = std::copysign(angle, y[i]);
        exact[i] = in_fast_range(ay) & in_fast_range(ax) & (rh >= kFastMin) & ok;
    }
}

// Elementwise driver: runs the vector block on a stack copy of each piece of
// input (so that `out` may alias an input), then redoes the lanes the block
// could not prove with the C library's function.
template <std::size_t Arity, class Block, class Slow>
void elementwise(const std::array<std::span<const double>, Arity>& in, std::span<double> out, Block block,
                        Slow slow) {
    constexpr std::size_t kPiece = 256;
    double copy[Arity][kPiece];
    unsigned char exact[kPiece];
    for (std::size_t start = 0; start < out.size(); start += kPiece) {
        const std::size_t n = std::min(kPiece, out.size() - start);
        for (std::size_t a = 0; a < Arity; ++a) std::copy_n(in[a].data() + start, n, copy[a]);
        if constexpr (Arity == 1)
            block(copy[0], out.data() + start, exact, n);
        else
            block(copy[0], copy[1], out.data() + start, exact, n);
        for (std::size_t i = 0; i < n; ++i) {
            if (exact[i]) continue;
            if constexpr (Arity == 1)
                out[start + i] = slow(copy[0][i]);
            else
                out[start + i] = slow(copy[0][i], copy[1][i]);
        }
    }
}

}  // namespace

void atan_each(std::span<const double> x, std::span<double> out) {
    elementwise<1>({x}, out, atan_block, [](double v) { return std::atan(v); });
}

void atan2_each(std::span<const double> y, std::span<const double> x, std::span<double> out) {
    elementwise<2>({y, x}, out, atan2_block, [](double a, double b) { return std::atan2(a, b); });
}

}  // namespace velmora::core
