// Internal: the vectorised 4-bit product kernels (entries of the kernel
// table, kernels.h). Every kernel reproduces the per-output order of
// matvec_ref bit for bit; see quant.cpp for the formula.
#pragma once

#include <cstdint>

#include "core/parallel.h"
#include "core/quant.h"

namespace tarvix {

// What a vector kernel reads of a QuantLinear, as plain pointers and sizes.
// The kernel files are built with other instruction sets; taking this instead
// of the record keeps them from instantiating shared inline code (std::vector
// members, QuantLinear helpers) that the linker could then pick for the rest
// of the program. Built by for_each_block() below.
// A view covers one input-major block of outputs (the whole matrix in the
// input-major layout); y_stride is the distance between rows of y in matmul.
struct QuantView {
  const std::uint8_t* data;  // rows * out_feat packed bytes
  const float* scales;       // groups * out_feat
  std::uint64_t in_feat;     // I
  std::uint64_t out_feat;    // O of this block
  std::uint64_t group_size;  // g = min(I, 32)
  std::uint64_t rows;        // byte rows visited: G * g / 2
  std::uint64_t y_stride;    // outputs per row of y
};

// The helpers below are compiled into files built with different instruction
// sets; internal linkage gives each file its own copy, so the linker can never
// hand an AVX-512 build of one to the AVX2 kernels.
namespace {

// How a byte row reads its inputs 2p and 2p + 1: straight from memory while
// both exist (so the broadcast is a plain load), zero from in_feat on (group
// padding) otherwise.
struct DirectInput {
  float operator()(const float* x, std::uint64_t k) const { return x[k]; }
};
struct PaddedInput {
  std::uint64_t in_feat;
  float operator()(const float* x, std::uint64_t k) const { return k < in_feat ? x[k] : 0.0f; }
};

// Byte row p belongs to scale group 2p / g; the group after the current one
// starts at byte row ceil((t + 1) * g / 2).
inline std::uint64_t next_group_row(std::uint64_t t, std::uint64_t g) { return ((t + 1) * g + 1) / 2; }

}  // namespace

// Calls fn(view, j0) for every input-major block of w, j0 being the block's
// first output; the views' y_stride is w.out_feat. Blocks are independent, so
// when the product over n rows of x is large enough, ranges of blocks go to
// the threads of the caller's budget (parallel.h).
template <class Fn>
void for_each_block(const QuantLinear& w, std::uint64_t n, Fn&& fn) {
  const std::uint64_t out = w.out_feat;
  if (out == 0) return;
  const std::uint64_t width = w.block_width == 0 ? out : w.block_width;
  const std::uint64_t rows = w.byte_rows();
  const std::uint64_t blocks = (out + width - 1) / width;
  const std::uint64_t block_macs = 2 * rows * width * n;
  const std::uint64_t grain = block_macs == 0 ? blocks : (kShareMacs + block_macs - 1) / block_macs;
  parallel_for(blocks, grain, [&](std::uint64_t first, std::uint64_t last, unsigned) {
    for (std::uint64_t b = first; b < last; ++b) {
      const std::uint64_t j0 = b * width;
      const std::uint64_t block = out - j0 < width ? out - j0 : width;
      fn(QuantView{w.data.data() + j0 * rows, w.scales.data() + j0 * w.groups, w.in_feat, block, w.group_size(),
                   rows, out},
         j0);
    }
  });
}

#if defined(__x86_64__) || defined(__i386__)
// quant_avx2.cpp, built with -mavx2 (no FMA).
void matvec_avx2(const QuantView& w, const float* x, float* y);
void matmul_avx2(const QuantView& w, const float* x, std::uint64_t n, float* y);
// quant_avx512.cpp, built with -mavx512f -mavx512bw -mavx512vl.
void matvec_avx512(const QuantView& w, const float* x, float* y);
void matmul_avx512(const QuantView& w, const float* x, std::uint64_t n, float* y);
#endif

}  // namespace tarvix
