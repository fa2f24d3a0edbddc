// Double-double arithmetic: a value held as the unevaluated sum hi + lo of two
// doubles, about 106 significant bits. The running window sums use it so that
// sums of many large, nearly equal values (elevations of thousands of metres
// with millimetre relief) keep the digits that their differences need.
//
// Every function is a fixed sequence of IEEE operations; the build never
// contracts them into fused multiply-adds (which would break the error-free
// transformations below) and never reassociates them.
#pragma once

namespace velmora::core {

struct DoubleDouble {
    double hi = 0.0;
    double lo = 0.0;
};

// a + b exactly, as the rounded sum and its rounding error (any a, b whose
// sum does not overflow).
inline DoubleDouble two_sum(double a, double b) noexcept {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// The same when |a| >= |b| (or a = 0), in three operations.
inline DoubleDouble fast_two_sum(double a, double b) noexcept {
    const double s = a + b;
    return {s, b - (s - a)};
}

// a * b exactly (Dekker's product: both factors split into 26-bit halves),
// for |a|, |b| below 2^995 and products that do not underflow.
inline DoubleDouble two_prod(double a, double b) noexcept {
    constexpr double kSplit = 134217729.0;  // 2^27 + 1
    const double ta = kSplit * a, tb = kSplit * b;
    const double ah = ta - (ta - a), bh = tb - (tb - b);
    const double al = a - ah, bl = b - bh;
    const double p = a * b;
    return {p, al * bl - (((p - ah * bh) - al * bh) - ah * bl)};
}

// x + y with a relative error below 3 * 2^-106 of the result, cancellation
// included (the accurate double-double sum).
inline DoubleDouble operator+(DoubleDouble x, DoubleDouble y) noexcept {
    const DoubleDouble s = two_sum(x.hi, y.hi);
    const DoubleDouble t = two_sum(x.lo, y.lo);
    const DoubleDouble v = fast_two_sum(s.hi, s.lo + t.hi);
    return fast_two_sum(v.hi, t.lo + v.lo);
}

inline DoubleDouble operator-(DoubleDouble x) noexcept { return {-x.hi, -x.lo}; }
inline DoubleDouble operator-(DoubleDouble x, DoubleDouble y) noexcept { return x + -y; }

// x * y with a relative error below 2 * 2^-106.
inline DoubleDouble operator*(DoubleDouble x, double y) noexcept {
    const DoubleDouble p = two_prod(x.hi, y);
    return fast_two_sum(p.hi, x.lo * y + p.lo);
}

// The double nearest to hi + lo (within one rounding).
inline double to_double(DoubleDouble x) noexcept { return x.hi + x.lo; }

}  // namespace velmora::core
