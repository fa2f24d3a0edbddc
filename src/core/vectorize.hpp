// Instruction-set variants of hot per-row kernels. A function marked
// VELMORA_KERNEL_CLONES is compiled once per listed instruction set and the
// loader picks the best one the processor has, so an ordinary build uses wide
// vectors where they exist. Results are the same on every variant: the build
// never contracts multiply-adds and never reassociates (-ffp-contract=off, no
// fast-math), so each lane does exactly the scalar operations.
#pragma once

//
// Defining VELMORA_SINGLE_ISA builds only the variant of the compiler flags
// (for example with -mavx2, to test that variant on any machine). Sanitizer
// builds do the same: the loader's variant selection runs before the
// sanitizer runtime is ready.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(VELMORA_SINGLE_ISA)
#define VELMORA_KERNEL_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define VELMORA_KERNEL_CLONES
#endif
