// The hillshade checks with the baseline kernels only.
#define VELMORA_ISA_LIMIT 0
#include "hillshade_checks.cpp"
