// Vector instruction sets for hot per-row kernels that pick their own block
// shape per set (how many cells they keep in registers depends on the width
// and number of vector registers). A kernel is compiled once per set with the
// VELMORA_TARGET_* attributes and called through vector_isa(). Results are
// the same on every set: the build never contracts multiply-adds and never
// reassociates (-ffp-contract=off, no fast-math), so each lane does exactly
// the scalar operations.
#pragma once

namespace velmora::core {

enum class VectorIsa { Baseline, Avx2, Avx512 };

// Building with -DVELMORA_ISA_LIMIT=0 (baseline only) or 1 (up to AVX2) caps
// the choice, so that every variant can be tested on one machine.
#ifndef VELMORA_ISA_LIMIT
#define VELMORA_ISA_LIMIT 2
#endif

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define VELMORA_TARGET_AVX2 __attribute__((target("avx2")))
#define VELMORA_TARGET_AVX512 __attribute__((target("avx512f")))

// The widest set this processor offers, detected once.
inline VectorIsa vector_isa() noexcept {
    static const VectorIsa isa = [] {
        __builtin_cpu_init();
        if (VELMORA_ISA_LIMIT >= 2 && __builtin_cpu_supports("avx512f")) return VectorIsa::Avx512;
        if (VELMORA_ISA_LIMIT >= 1 && __builtin_cpu_supports("avx2")) return VectorIsa::Avx2;
        return VectorIsa::Baseline;
    }();
    return isa;
}
#else
#define VELMORA_TARGET_AVX2
#define VELMORA_TARGET_AVX512
inline VectorIsa vector_isa() noexcept { return VectorIsa::Baseline; }
#endif

}  // namespace velmora::core
