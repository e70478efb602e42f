// The kernel table: which instruction set the vector kernels run on, and the
// kernels of that set (4-bit products, logits, attention scores, weighted
// sums, the exponential). The choice is made once, on first use, from what
// the processor and operating system support, so one built library runs on
// any x86-64 CPU; other architectures only have Scalar. Every path gives
// bit-identical results.
#pragma once

#include <cstdint>

namespace tarvix {

struct QuantLinear;
struct PanelView;

enum class Isa : unsigned char {
  Scalar,  // the scalar references
  Avx2,    // 8 floats per vector (AVX2 and F16C)
  Avx512,  // 16 floats per vector (AVX-512 F, BW, VL)
};

// "scalar", "avx2" or "avx512".
const char* isa_name(Isa isa);

// True when this build holds the kernels for `isa` and this CPU can run them.
bool isa_available(Isa isa);

// The widest available path.
Isa best_isa();

struct Kernels {
  Isa isa;
  // 4-bit products (quant.h); on Scalar, matvec_ref and matmul_ref.
  void (*matvec)(const QuantLinear& w, const float* x, float* y);
  void (*matmul)(const QuantLinear& w, const float* x, std::uint64_t n, float* y);
  // The vector kernels below are null on Scalar, where callers run their
  // scalar references. Logits over the embedding panels (logits_kernels.h).
  void (*logits)(const PanelView& e, const float* x, float* out);
  // Attention (attn_kernels.h): one head's scores against transposed keys,
  // its weighted sum of values, and the sums of several query rows at once.
  void (*head_scores)(const float* q, const float* kt, std::uint64_t stride, std::uint64_t m,
                      std::uint64_t head_dim, float scale, float* scores);
  void (*weighted_sum)(const float* w, const float* values, std::uint64_t m, std::uint64_t row_stride,
                       std::uint64_t head_dim, float* out);
  void (*weighted_sums)(const float* w, std::uint64_t w_stride, std::uint64_t rows, const float* values,
                        std::uint64_t m, std::uint64_t row_stride, std::uint64_t head_dim, float* out,
                        std::uint64_t out_stride);
  // Exponentials (vexp_kernels.h); exp_floats() checks it against expf
  // before first use.
  void (*exp)(const float* x, float* y, std::uint64_t n);
};

// The table of `isa`, whether or not this CPU can run it (the Scalar table
// where this build has no kernels for it).
const Kernels& kernels_for(Isa isa);

// The selected table. The first call selects it: best_isa(), unless the
// environment variable TARVIX_ISA names an available path ("scalar", "avx2",
// "avx512"). TARVIX_ISA is a test and benchmark knob only; an unknown or
// unavailable value is ignored.
const Kernels& kernels();

// kernels().isa
Isa kernel_isa();

// Forces a path (tests and benchmarks). Returns false and changes nothing when
// the path is not available. Not meant to race with running kernels.
bool set_kernel_isa(Isa isa);

}  // namespace tarvix
