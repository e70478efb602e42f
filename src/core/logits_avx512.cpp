// AVX-512 logits: one vector is one 16-row panel, so lane r of the
// accumulator is row 16k + r summing x[i] * e(row, i) in order of i, exactly
// as logits_ref. Several panels share each broadcast of x[i] so that enough
// independent additions are in flight. Compiled for AVX-512 F/BW/VL.
#include "core/logits_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// Built with AVX-512 enabled for this file only (CMakeLists.txt); the library
// stays runnable on any x86-64 CPU because only the kernel table of this
// path points here. FMA stays off.
// GCC 12's _mm512_undefined_epi32() (behind cvtepu16 and slli) self-initialises
// a register on purpose and trips this warning at every use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tarvix {

namespace {

constexpr std::uint64_t kLanes = 16;
constexpr int kPanels = 8;

// How the panels hold each element (the pointer of PanelView that is set).
enum class Stored { F32, Bf16, F16 };

// Sixteen elements of the panels from `offset` on, widened exactly from the
// 16-bit forms.
template <Stored kStored>
inline __m512 load16(const PanelView& e, std::uint64_t offset) {
  if constexpr (kStored == Stored::Bf16) {
    const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e.panels_bf16 + offset));
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  } else if constexpr (kStored == Stored::F16) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(e.panels_f16 + offset)));
  } else {
    return _mm512_loadu_ps(e.panels + offset);
  }
}

// Panels k0 .. k0 + P, all of whose rows are valid.
template <int P, Stored kStored>
void panel_block(const PanelView& e, const float* x, std::uint64_t k0, float* out) {
  const std::uint64_t stride = e.cols * kLanes;
  const std::uint64_t base = k0 * stride;
  __m512 acc[P];
  for (int k = 0; k < P; ++k) acc[k] = _mm512_setzero_ps();
  for (std::uint64_t i = 0; i < e.cols; ++i) {
    const __m512 xi = _mm512_set1_ps(x[i]);
    for (int k = 0; k < P; ++k) {
      acc[k] = _mm512_add_ps(acc[k], _mm512_mul_ps(xi, load16<kStored>(e, base + k * stride + i * kLanes)));
    }
  }
  for (int k = 0; k < P; ++k) _mm512_storeu_ps(out + (k0 + k) * kLanes, acc[k]);
}

template <Stored kStored>
void run(const PanelView& e, const float* x, float* out) {
  const std::uint64_t full = e.rows / kLanes;
  std::uint64_t k = 0;
  for (; k + kPanels <= full; k += kPanels) panel_block<kPanels, kStored>(e, x, k, out);
  for (; k < full; ++k) panel_block<1, kStored>(e, x, k, out);
  const std::uint64_t left = e.rows - full * kLanes;
  if (left == 0) return;
  // The last panel: padding rows are computed (they are zeros) but not stored.
  const std::uint64_t panel = full * e.cols * kLanes;
  __m512 acc = _mm512_setzero_ps();
  for (std::uint64_t i = 0; i < e.cols; ++i) {
    acc = _mm512_add_ps(acc, _mm512_mul_ps(_mm512_set1_ps(x[i]), load16<kStored>(e, panel + i * kLanes)));
  }
  _mm512_mask_storeu_ps(out + full * kLanes, static_cast<__mmask16>((1u << left) - 1u), acc);
}

}  // namespace

void logits_avx512(const PanelView& e, const float* x, float* out) {
  if (e.panels_bf16 != nullptr) {
    run<Stored::Bf16>(e, x, out);
  } else if (e.panels_f16 != nullptr) {
    run<Stored::F16>(e, x, out);
  } else {
    run<Stored::F32>(e, x, out);
  }
}

}  // namespace tarvix

#endif  // x86
