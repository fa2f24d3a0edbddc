// Partial derivatives of the quadratic surface fitted to a 3x3 window (see
// window.hpp for the letters), by the two finite-difference schemes the
// curvature family is built on. x points east and y north:
//     p = dz/dx, q = dz/dy, r = d2z/dx2, t = d2z/dy2, s = d2z/dxdy.
// The order of operations is part of the contract: it fixes the last bits.
#pragma once

#include "core/window.hpp"

namespace velmora::core {

struct SurfaceDerivatives {
    double p, q, r, t, s;
};

// The spacing constants of both schemes for a grid spacing d, computed once
// per call rather than per cell.
struct FitSpacing {
    double two_d;     // d + d
    double d2;        // d * d
    double six_d;     // d * 6
    double three_d2;  // 3 * d2
    double four_d2;   // d2 * 4

    explicit FitSpacing(double d) noexcept
        : two_d(d + d), d2(d * d), six_d(d * 6.0), three_d2(3.0 * (d * d)), four_d2((d * d) * 4.0) {}
};

// Evans-Young: least-squares quadratic through all nine cells.
inline SurfaceDerivatives evans_young(const Window3& w, const FitSpacing& k) noexcept {
    return {
        ((w.c + w.f + w.i) - w.a - w.d - w.g) / k.six_d,
        ((w.a + w.b + w.c) - w.g - w.h - w.i) / k.six_d,
        ((w.a + w.c + w.d + w.f + w.g + w.i) - 2.0 * (w.b + w.e + w.h)) / k.three_d2,
        ((w.a + w.b + w.c + w.g + w.h + w.i) - 2.0 * (w.d + w.e + w.f)) / k.three_d2,
        (((w.c + w.g) - w.a) - w.i) / k.four_d2,
    };
}

// Zevenbergen-Thorne: central differences through the centre cross (the
// cross derivative from the corners).
inline SurfaceDerivatives zevenbergen_thorne(const Window3& w, const FitSpacing& k) noexcept {
    return {
        (w.f - w.d) / k.two_d,
        (w.b - w.h) / k.two_d,
        (w.f + (w.d - 2.0 * w.e)) / k.d2,
        (w.h + (w.b - 2.0 * w.e)) / k.d2,
        (w.g + ((w.c - w.a) - w.i)) / k.four_d2,
    };
}

}  // namespace velmora::core
