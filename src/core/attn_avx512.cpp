// AVX-512 attention pieces: 16 positions per vector for the scores (up to
// four blocks share each broadcast of q[i]), 16 head elements per vector for
// the weighted sum. Compiled for AVX-512 F/BW/VL, no FMA.
#include "core/attn_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// Built with AVX-512 enabled for this file only (CMakeLists.txt); the library
// stays runnable on any x86-64 CPU because only the kernel table of this
// path points here. FMA stays off.

namespace tarvix {

namespace {

constexpr std::uint64_t kLanes = 16;

inline __mmask16 tail_mask(std::uint64_t lanes) { return static_cast<__mmask16>((1u << lanes) - 1u); }

// Scores of positions p0 .. p0 + 16B; only the lanes of `last` are read and
// written in the last block.
template <int B>
void score_block(const float* q, const float* kt, std::uint64_t stride, std::uint64_t p0,
                 std::uint64_t head_dim, float scale, __mmask16 last, float* scores) {
  __m512 acc[B];
  for (int b = 0; b < B; ++b) acc[b] = _mm512_setzero_ps();
  for (std::uint64_t i = 0; i < head_dim; ++i) {
    const __m512 qi = _mm512_set1_ps(q[i]);
    const float* row = kt + i * stride + p0;
    for (int b = 0; b < B - 1; ++b) {
      acc[b] = _mm512_add_ps(acc[b], _mm512_mul_ps(qi, _mm512_loadu_ps(row + kLanes * b)));
    }
    acc[B - 1] = _mm512_add_ps(acc[B - 1], _mm512_mul_ps(qi, _mm512_maskz_loadu_ps(last, row + kLanes * (B - 1))));
  }
  const __m512 s = _mm512_set1_ps(scale);
  for (int b = 0; b < B - 1; ++b) _mm512_storeu_ps(scores + p0 + kLanes * b, _mm512_mul_ps(s, acc[b]));
  _mm512_mask_storeu_ps(scores + p0 + kLanes * (B - 1), last, _mm512_mul_ps(s, acc[B - 1]));
}

// Elements c0 .. c0 + 16V of the weighted sum; `last` as above.
template <int V>
void sum_block(const float* w, const float* values, std::uint64_t m, std::uint64_t row_stride,
               std::uint64_t c0, __mmask16 last, float* out) {
  __m512 acc[V];
  for (int v = 0; v < V; ++v) acc[v] = _mm512_setzero_ps();
  for (std::uint64_t p = 0; p < m; ++p) {
    const __m512 wp = _mm512_set1_ps(w[p]);
    const float* row = values + p * row_stride + c0;
    for (int v = 0; v < V - 1; ++v) {
      acc[v] = _mm512_add_ps(acc[v], _mm512_mul_ps(wp, _mm512_loadu_ps(row + kLanes * v)));
    }
    acc[V - 1] = _mm512_add_ps(acc[V - 1], _mm512_mul_ps(wp, _mm512_maskz_loadu_ps(last, row + kLanes * (V - 1))));
  }
  for (int v = 0; v < V - 1; ++v) _mm512_storeu_ps(out + c0 + kLanes * v, acc[v]);
  _mm512_mask_storeu_ps(out + c0 + kLanes * (V - 1), last, acc[V - 1]);
}

// Elements c0 .. c0 + 16V of the weighted sums of R rows; `last` as above.
template <int R, int V>
void sums_block(const float* w, std::uint64_t w_stride, const float* values, std::uint64_t m,
                std::uint64_t row_stride, std::uint64_t c0, __mmask16 last, float* out, std::uint64_t out_stride) {
  __m512 acc[R][V];
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < V; ++v) acc[r][v] = _mm512_setzero_ps();
  for (std::uint64_t p = 0; p < m; ++p) {
    const float* row = values + p * row_stride + c0;
    __m512 val[V];
    for (int v = 0; v < V - 1; ++v) val[v] = _mm512_loadu_ps(row + kLanes * v);
    val[V - 1] = _mm512_maskz_loadu_ps(last, row + kLanes * (V - 1));
    for (int r = 0; r < R; ++r) {
      const __m512 wp = _mm512_set1_ps(w[r * w_stride + p]);
      for (int v = 0; v < V; ++v) acc[r][v] = _mm512_add_ps(acc[r][v], _mm512_mul_ps(wp, val[v]));
    }
  }
  for (int r = 0; r < R; ++r) {
    float* o = out + r * out_stride + c0;
    for (int v = 0; v < V - 1; ++v) _mm512_storeu_ps(o + kLanes * v, acc[r][v]);
    _mm512_mask_storeu_ps(o + kLanes * (V - 1), last, acc[r][V - 1]);
  }
}

// Up to 64 elements from c0 (vectors = ceil(width / 16), at most 4).
template <int R>
void sums_span(const float* w, std::uint64_t w_stride, const float* values, std::uint64_t m,
               std::uint64_t row_stride, std::uint64_t c0, std::uint64_t width, float* out,
               std::uint64_t out_stride) {
  const std::uint64_t vectors = (width + kLanes - 1) / kLanes;
  const std::uint64_t left = width - (vectors - 1) * kLanes;
  const __mmask16 last = left == kLanes ? static_cast<__mmask16>(0xFFFF) : tail_mask(left);
  switch (vectors) {
    case 1:
      return sums_block<R, 1>(w, w_stride, values, m, row_stride, c0, last, out, out_stride);
    case 2:
      return sums_block<R, 2>(w, w_stride, values, m, row_stride, c0, last, out, out_stride);
    case 3:
      return sums_block<R, 3>(w, w_stride, values, m, row_stride, c0, last, out, out_stride);
    default:
      return sums_block<R, 4>(w, w_stride, values, m, row_stride, c0, last, out, out_stride);
  }
}

}  // namespace

void weighted_sums_avx512(const float* w, std::uint64_t w_stride, std::uint64_t rows, const float* values,
                          std::uint64_t m, std::uint64_t row_stride, std::uint64_t head_dim, float* out,
                          std::uint64_t out_stride) {
  for (std::uint64_t c = 0; c < head_dim; c += 4 * kLanes) {
    const std::uint64_t width = head_dim - c < 4 * kLanes ? head_dim - c : 4 * kLanes;
    switch (rows) {
      case 1:
        sums_span<1>(w, w_stride, values, m, row_stride, c, width, out, out_stride);
        break;
      case 2:
        sums_span<2>(w, w_stride, values, m, row_stride, c, width, out, out_stride);
        break;
      case 3:
        sums_span<3>(w, w_stride, values, m, row_stride, c, width, out, out_stride);
        break;
      default:
        sums_span<4>(w, w_stride, values, m, row_stride, c, width, out, out_stride);
        break;
    }
  }
}

void head_scores_avx512(const float* q, const float* kt, std::uint64_t stride, std::uint64_t m,
                        std::uint64_t head_dim, float scale, float* scores) {
  std::uint64_t p = 0;
  for (; p + 4 * kLanes <= m; p += 4 * kLanes) score_block<4>(q, kt, stride, p, head_dim, scale, 0xFFFF, scores);
  for (; p + kLanes <= m; p += kLanes) score_block<1>(q, kt, stride, p, head_dim, scale, 0xFFFF, scores);
  if (p < m) score_block<1>(q, kt, stride, p, head_dim, scale, tail_mask(m - p), scores);
}

void weighted_sum_avx512(const float* w, const float* values, std::uint64_t m, std::uint64_t row_stride,
                         std::uint64_t head_dim, float* out) {
  std::uint64_t c = 0;
  for (; c + 4 * kLanes <= head_dim; c += 4 * kLanes) sum_block<4>(w, values, m, row_stride, c, 0xFFFF, out);
  for (; c + kLanes <= head_dim; c += kLanes) sum_block<1>(w, values, m, row_stride, c, 0xFFFF, out);
  if (c < head_dim) sum_block<1>(w, values, m, row_stride, c, tail_mask(head_dim - c), out);
}

}  // namespace tarvix

#endif  // x86
