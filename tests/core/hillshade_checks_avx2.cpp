// The hillshade checks with kernels up to AVX2.
#define VELMORA_ISA_LIMIT 1
#include "hillshade_checks.cpp"
