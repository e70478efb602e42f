// AVX2 logits: a 16-row panel is two vectors of 8 rows; lane r of each
// accumulator sums x[i] * e(row, i) in order of i, exactly as logits_ref.
// Several panels share each broadcast of x[i]. Compiled for AVX2 and F16C
// (no FMA).
#include "core/logits_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// Built with AVX2 and F16C enabled for this file only (CMakeLists.txt); the
// library stays runnable on any x86-64 CPU because only the kernel table of
// this path points here. FMA stays off.

namespace tarvix {

namespace {

constexpr std::uint64_t kPanelRows = 16;
constexpr int kPanels = 4;

// How the panels hold each element (the pointer of PanelView that is set).
enum class Stored { F32, Bf16, F16 };

// Eight elements of the panels from `offset` on, widened exactly from the
// 16-bit forms.
template <Stored kStored>
inline __m256 load8(const PanelView& e, std::uint64_t offset) {
  if constexpr (kStored == Stored::Bf16) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e.panels_bf16 + offset));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  } else if constexpr (kStored == Stored::F16) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e.panels_f16 + offset)));
  } else {
    return _mm256_loadu_ps(e.panels + offset);
  }
}

// Panels k0 .. k0 + P, accumulated in full; the caller stores what is valid.
template <int P, Stored kStored>
void panel_block(const PanelView& e, const float* x, std::uint64_t k0, __m256 (&acc)[P][2]) {
  const std::uint64_t stride = e.cols * kPanelRows;
  const std::uint64_t base = k0 * stride;
  for (int k = 0; k < P; ++k) acc[k][0] = acc[k][1] = _mm256_setzero_ps();
  for (std::uint64_t i = 0; i < e.cols; ++i) {
    const __m256 xi = _mm256_set1_ps(x[i]);
    for (int k = 0; k < P; ++k) {
      const std::uint64_t p = base + k * stride + i * kPanelRows;
      acc[k][0] = _mm256_add_ps(acc[k][0], _mm256_mul_ps(xi, load8<kStored>(e, p)));
      acc[k][1] = _mm256_add_ps(acc[k][1], _mm256_mul_ps(xi, load8<kStored>(e, p + 8)));
    }
  }
}

template <Stored kStored>
void run(const PanelView& e, const float* x, float* out) {
  const std::uint64_t full = e.rows / kPanelRows;
  std::uint64_t k = 0;
  for (; k + kPanels <= full; k += kPanels) {
    __m256 acc[kPanels][2];
    panel_block<kPanels, kStored>(e, x, k, acc);
    for (int j = 0; j < kPanels; ++j) {
      _mm256_storeu_ps(out + (k + j) * kPanelRows, acc[j][0]);
      _mm256_storeu_ps(out + (k + j) * kPanelRows + 8, acc[j][1]);
    }
  }
  for (; k < full; ++k) {
    __m256 acc[1][2];
    panel_block<1, kStored>(e, x, k, acc);
    _mm256_storeu_ps(out + k * kPanelRows, acc[0][0]);
    _mm256_storeu_ps(out + k * kPanelRows + 8, acc[0][1]);
  }
  const std::uint64_t left = e.rows - full * kPanelRows;
  if (left == 0) return;
  // The last panel: padding rows are computed (they are zeros) but not stored.
  __m256 acc[1][2];
  panel_block<1, kStored>(e, x, full, acc);
  alignas(32) float tail[kPanelRows];
  _mm256_store_ps(tail, acc[0][0]);
  _mm256_store_ps(tail + 8, acc[0][1]);
  for (std::uint64_t r = 0; r < left; ++r) out[full * kPanelRows + r] = tail[r];
}

}  // namespace

void logits_avx2(const PanelView& e, const float* x, float* out) {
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
