// Vectors of N doubles as GCC's vector types, for kernels that keep sums of
// several neighbouring cells side by side in registers, one cell per lane:
// each lane does exactly the scalar operations, in the same order. Masks are
// the all-ones / all-zeros lanes of vector comparisons. The helpers take and
// return vectors wider than the default calling convention knows; they are
// always inlined into the per-instruction-set kernels, so GCC's note about
// that ABI does not apply.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma GCC diagnostic ignored "-Wpsabi"

namespace velmora::core {

template <std::size_t N>
struct Simd {
    // (typedef, not using: GCC keeps a dependent vector_size only here.)
    typedef double Vec __attribute__((vector_size(N * sizeof(double))));
    typedef std::int64_t Mask __attribute__((vector_size(N * sizeof(double))));

    [[gnu::always_inline]] static Vec load(const double* p) {
        Vec v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    }

    [[gnu::always_inline]] static void store(double* p, Vec v) { __builtin_memcpy(p, &v, sizeof v); }

    // x where the mask is set, +0.0 elsewhere.
    [[gnu::always_inline]] static Vec keep(Vec x, Mask m) {
        return reinterpret_cast<Vec>(reinterpret_cast<Mask>(x) & m);
    }
};

}  // namespace velmora::core
