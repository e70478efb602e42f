// Internal: the vectorised logits kernels. They take the panel layout as plain
// pointers and sizes (see QuantView in quant_kernels.h for why) and reproduce
// logits_ref bit for bit.
#pragma once

#include <cstdint>

namespace tarvix {

// Exactly one of panels, panels_bf16 and panels_f16 is set (all null when
// empty). A bfloat16 half h stands for the float with bits h << 16; an F16
// half for its IEEE binary16 value, widened exactly (no NaN is signalling).
struct PanelView {
  const float* panels;              // (panel_count, cols, 16)
  const std::uint16_t* panels_bf16;  // (panel_count, cols, 16)
  const std::uint16_t* panels_f16;   // (panel_count, cols, 16)
  std::uint64_t rows;        // valid rows; out gets exactly this many values
  std::uint64_t cols;        // d_model
};

#if defined(__x86_64__) || defined(__i386__)
// logits_avx2.cpp (AVX2 and F16C, no FMA).
void logits_avx2(const PanelView& e, const float* x, float* out);
// logits_avx512.cpp (AVX-512 F, BW, VL).
void logits_avx512(const PanelView& e, const float* x, float* out);
#endif

}  // namespace tarvix
