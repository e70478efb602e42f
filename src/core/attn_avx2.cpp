// AVX2 attention pieces: 8 positions per vector for the scores (up to four
// blocks share each broadcast of q[i]), 8 head elements per vector for the
// weighted sum. Tails use masked loads, so nothing past m or head_dim is read.
// Compiled for AVX2, no FMA.
#include "core/attn_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// Only this file's functions use AVX2; the library stays runnable on any
// x86-64 CPU because logits()/attend_transposed() call them only when
// quant_isa() selected this path. FMA stays off.
#pragma GCC target("avx2")

namespace tarvix {

namespace {

constexpr std::uint64_t kLanes = 8;

// Lanes below `lanes` set (all-ones), the rest clear: the mask of maskload.
inline __m256i lane_mask(std::uint64_t lanes) {
  const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(lanes)), index);
}

// Scores of positions p0 .. p0 + 8B; the last block reads only the lanes of
// `last` (all set for a full block).
template <int B>
void score_block(const float* q, const float* kt, std::uint64_t stride, std::uint64_t p0,
                 std::uint64_t head_dim, float scale, __m256i last, float* scores) {
  __m256 acc[B];
  for (int b = 0; b < B; ++b) acc[b] = _mm256_setzero_ps();
  for (std::uint64_t i = 0; i < head_dim; ++i) {
    const __m256 qi = _mm256_set1_ps(q[i]);
    const float* row = kt + i * stride + p0;
    for (int b = 0; b < B - 1; ++b) {
      acc[b] = _mm256_add_ps(acc[b], _mm256_mul_ps(qi, _mm256_loadu_ps(row + kLanes * b)));
    }
    acc[B - 1] = _mm256_add_ps(acc[B - 1], _mm256_mul_ps(qi, _mm256_maskload_ps(row + kLanes * (B - 1), last)));
  }
  const __m256 s = _mm256_set1_ps(scale);
  for (int b = 0; b < B - 1; ++b) _mm256_storeu_ps(scores + p0 + kLanes * b, _mm256_mul_ps(s, acc[b]));
  _mm256_maskstore_ps(scores + p0 + kLanes * (B - 1), last, _mm256_mul_ps(s, acc[B - 1]));
}

template <int V>
void sum_block(const float* w, const float* values, std::uint64_t m, std::uint64_t row_stride,
               std::uint64_t c0, __m256i last, float* out) {
  __m256 acc[V];
  for (int v = 0; v < V; ++v) acc[v] = _mm256_setzero_ps();
  for (std::uint64_t p = 0; p < m; ++p) {
    const __m256 wp = _mm256_set1_ps(w[p]);
    const float* row = values + p * row_stride + c0;
    for (int v = 0; v < V - 1; ++v) {
      acc[v] = _mm256_add_ps(acc[v], _mm256_mul_ps(wp, _mm256_loadu_ps(row + kLanes * v)));
    }
    acc[V - 1] = _mm256_add_ps(acc[V - 1], _mm256_mul_ps(wp, _mm256_maskload_ps(row + kLanes * (V - 1), last)));
  }
  for (int v = 0; v < V - 1; ++v) _mm256_storeu_ps(out + c0 + kLanes * v, acc[v]);
  _mm256_maskstore_ps(out + c0 + kLanes * (V - 1), last, acc[V - 1]);
}

}  // namespace

void head_scores_avx2(const float* q, const float* kt, std::uint64_t stride, std::uint64_t m,
                      std::uint64_t head_dim, float scale, float* scores) {
  const __m256i all = lane_mask(kLanes);
  std::uint64_t p = 0;
  for (; p + 4 * kLanes <= m; p += 4 * kLanes) score_block<4>(q, kt, stride, p, head_dim, scale, all, scores);
  for (; p + kLanes <= m; p += kLanes) score_block<1>(q, kt, stride, p, head_dim, scale, all, scores);
  if (p < m) score_block<1>(q, kt, stride, p, head_dim, scale, lane_mask(m - p), scores);
}

void weighted_sum_avx2(const float* w, const float* values, std::uint64_t m, std::uint64_t row_stride,
                       std::uint64_t head_dim, float* out) {
  const __m256i all = lane_mask(kLanes);
  std::uint64_t c = 0;
  for (; c + 4 * kLanes <= head_dim; c += 4 * kLanes) sum_block<4>(w, values, m, row_stride, c, all, out);
  for (; c + kLanes <= head_dim; c += kLanes) sum_block<1>(w, values, m, row_stride, c, all, out);
  if (c < head_dim) sum_block<1>(w, values, m, row_stride, c, lane_mask(head_dim - c), out);
}

}  // namespace tarvix

#endif  // x86
