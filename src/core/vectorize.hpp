// Vector instruction sets for hot per-row kernels. A kernel is compiled once
// per set with the VELMORA_TARGET_* attributes (and may pick its own block
// shape per set: how many cells it keeps in registers depends on the width
// and number of vector registers), and called through vector_isa(). Results
// are the same on every set: the build never contracts multiply-adds and
// never reassociates (-ffp-contract=off, no fast-math), so each lane does
// exactly the scalar operations.
#pragma once

#include <cstdlib>
#include <cstring>

namespace velmora::core {

enum class VectorIsa { Baseline, Avx2, Avx512 };

// The environment variable VELMORA_MAX_ISA, read once when the first kernel
// runs, caps the choice at "baseline" or "avx2", so that the tests can run
// every variant on one machine.
inline bool isa_allowed(VectorIsa isa) noexcept {
    const char* cap = std::getenv("VELMORA_MAX_ISA");
    if (!cap) return true;
    if (std::strcmp(cap, "baseline") == 0) return isa == VectorIsa::Baseline;
    if (std::strcmp(cap, "avx2") == 0) return isa != VectorIsa::Avx512;
    return true;
}

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
// The AVX-512 variants use the whole x86-64-v4 level (AVX-512 F, BW, CD, DQ,
// VL), the AVX2 ones the x86-64-v3 level (AVX2, FMA, BMI1/2, ...).
#define VELMORA_TARGET_AVX2 __attribute__((target("arch=x86-64-v3")))
#define VELMORA_TARGET_AVX512 __attribute__((target("arch=x86-64-v4")))

// The widest set this processor offers and the cap allows, detected once.
inline VectorIsa vector_isa() noexcept {
    static const VectorIsa isa = [] {
        __builtin_cpu_init();
        if (isa_allowed(VectorIsa::Avx512) && __builtin_cpu_supports("x86-64-v4")) return VectorIsa::Avx512;
        if (isa_allowed(VectorIsa::Avx2) && __builtin_cpu_supports("x86-64-v3")) return VectorIsa::Avx2;
        return VectorIsa::Baseline;
    }();
    return isa;
}
#else
#define VELMORA_TARGET_AVX2
#define VELMORA_TARGET_AVX512
inline VectorIsa vector_isa() noexcept { return VectorIsa::Baseline; }
#endif

// One of three variants of a kernel, by vector_isa().
template <class Fn>
Fn pick_variant(Fn avx512, Fn avx2, Fn baseline) noexcept {
    switch (vector_isa()) {
        case VectorIsa::Avx512: return avx512;
        case VectorIsa::Avx2: return avx2;
        case VectorIsa::Baseline: break;
    }
    return baseline;
}

// The three variants of a kernel whose body is the always-inline function
// Loop: each is Loop compiled for one set. pick() gives this processor's.
template <auto Loop, class Signature = decltype(Loop)>
struct IsaVariants;

template <auto Loop, class R, class... A>
struct IsaVariants<Loop, R (*)(A...)> {
    VELMORA_TARGET_AVX512 static R avx512(A... a) { return Loop(a...); }
    VELMORA_TARGET_AVX2 static R avx2(A... a) { return Loop(a...); }
    static R baseline(A... a) { return Loop(a...); }
    static R (*pick() noexcept)(A...) { return pick_variant<R (*)(A...)>(avx512, avx2, baseline); }
};

}  // namespace velmora::core
