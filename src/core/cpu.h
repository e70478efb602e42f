// Which instruction set the 4-bit products run on. The choice is made once, on
// first use, from what the processor and operating system support, so one
// built library runs on any x86-64 CPU; other architectures only have Scalar.
#pragma once

namespace tarvix {

enum class QuantIsa : unsigned char {
  Scalar,  // matvec_ref / matmul_ref
  Avx2,    // 8 outputs per vector
  Avx512,  // 16 outputs per vector (AVX-512 F, BW, VL)
};

// "scalar", "avx2" or "avx512".
const char* quant_isa_name(QuantIsa isa);

// True when this build holds the kernels for `isa` and this CPU can run them.
bool quant_isa_available(QuantIsa isa);

// The widest available path.
QuantIsa best_quant_isa();

// The path matvec and matmul use. The first call selects it: best_quant_isa(),
// unless the environment variable TARVIX_ISA names an available path
// ("scalar", "avx2", "avx512"). TARVIX_ISA is a test and benchmark knob only;
// all paths give bit-identical results, and an unknown or unavailable value is
// ignored.
QuantIsa quant_isa();

// Forces a path (tests and benchmarks). Returns false and changes nothing when
// the path is not available. Not meant to race with running products.
bool set_quant_isa(QuantIsa isa);

}  // namespace tarvix
