// AVX2 attention pieces: 8 positions per vector for the scores (up to four
// blocks share each broadcast of q[i]), 8 head elements per vector for the
// weighted sum. Tails use masked loads, so nothing past m or head_dim is read.
// Compiled for AVX2, no FMA.
#include "core/attn_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// Built with AVX2 enabled for this file only (CMakeLists.txt); the library
// stays runnable on any x86-64 CPU because only the kernel table of this
// path points here. FMA stays off.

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

// Elements c0 .. c0 + 8V of the weighted sums of R rows; `last` as above.
template <int R, int V>
void sums_block(const float* w, std::uint64_t w_stride, const float* values, std::uint64_t m,
                std::uint64_t row_stride, std::uint64_t c0, __m256i last, float* out, std::uint64_t out_stride) {
  __m256 acc[R][V];
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < V; ++v) acc[r][v] = _mm256_setzero_ps();
  for (std::uint64_t p = 0; p < m; ++p) {
    const float* row = values + p * row_stride + c0;
    __m256 val[V];
    for (int v = 0; v < V - 1; ++v) val[v] = _mm256_loadu_ps(row + kLanes * v);
    val[V - 1] = _mm256_maskload_ps(row + kLanes * (V - 1), last);
    for (int r = 0; r < R; ++r) {
      const __m256 wp = _mm256_set1_ps(w[r * w_stride + p]);
      for (int v = 0; v < V; ++v) acc[r][v] = _mm256_add_ps(acc[r][v], _mm256_mul_ps(wp, val[v]));
    }
  }
  for (int r = 0; r < R; ++r) {
    float* o = out + r * out_stride + c0;
    for (int v = 0; v < V - 1; ++v) _mm256_storeu_ps(o + kLanes * v, acc[r][v]);
    _mm256_maskstore_ps(o + kLanes * (V - 1), last, acc[r][V - 1]);
  }
}

// Up to 16 elements from c0 (one or two vectors), R rows at a time: with 16
// registers, 2 rows of 2 vectors keep their sums and the loaded values in
// registers.
template <int R>
void sums_span(const float* w, std::uint64_t w_stride, const float* values, std::uint64_t m,
               std::uint64_t row_stride, std::uint64_t c0, std::uint64_t width, float* out,
               std::uint64_t out_stride) {
  if (width > kLanes) {
    sums_block<R, 2>(w, w_stride, values, m, row_stride, c0, lane_mask(width - kLanes), out, out_stride);
  } else {
    sums_block<R, 1>(w, w_stride, values, m, row_stride, c0, lane_mask(width), out, out_stride);
  }
}

}  // namespace

void weighted_sums_avx2(const float* w, std::uint64_t w_stride, std::uint64_t rows, const float* values,
                        std::uint64_t m, std::uint64_t row_stride, std::uint64_t head_dim, float* out,
                        std::uint64_t out_stride) {
  for (std::uint64_t c = 0; c < head_dim; c += 2 * kLanes) {
    const std::uint64_t width = head_dim - c < 2 * kLanes ? head_dim - c : 2 * kLanes;
    for (std::uint64_t r = 0; r < rows; r += 2) {
      const float* wr = w + r * w_stride;
      float* o = out + r * out_stride;
      if (rows - r >= 2) {
        sums_span<2>(wr, w_stride, values, m, row_stride, c, width, o, out_stride);
      } else {
        sums_span<1>(wr, w_stride, values, m, row_stride, c, width, o, out_stride);
      }
    }
  }
}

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
