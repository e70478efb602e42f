// Internal: the vectorised 4-bit product kernels and the table that points
// matvec/matmul at the selected ones. Every kernel reproduces the per-output
// order of matvec_ref bit for bit; see quant.cpp for the formula.
#pragma once

#include <cstdint>

#include "core/quant.h"

namespace tarvix {

using MatvecFn = void (*)(const QuantLinear& w, const float* x, float* y);
using MatmulFn = void (*)(const QuantLinear& w, const float* x, std::uint64_t n, float* y);

struct QuantKernels {
  MatvecFn matvec;
  MatmulFn matmul;
};

// The kernels of quant_isa(); selected on first call (cpu.cpp).
const QuantKernels& quant_kernels();

#if defined(__x86_64__) || defined(__i386__)
// quant_avx2.cpp, built with -mavx2 (no FMA).
void matvec_avx2(const QuantLinear& w, const float* x, float* y);
void matmul_avx2(const QuantLinear& w, const float* x, std::uint64_t n, float* y);
// quant_avx512.cpp, built with -mavx512f -mavx512bw -mavx512vl.
void matvec_avx512(const QuantLinear& w, const float* x, float* y);
void matmul_avx512(const QuantLinear& w, const float* x, std::uint64_t n, float* y);
#endif

}  // namespace tarvix
