// AVX2 kernels for the 4-bit products: eight consecutive outputs per vector,
// every lane keeping the order of matvec_ref, acc = acc + s * (lo*x0 + hi*x1)
// with each product rounded (built with -mavx2 only: no FMA).
#include "core/quant_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

namespace tarvix {

namespace {

constexpr std::uint64_t kLanes = 8;
constexpr int kMatvecVectors = 4;  // 32 outputs held in registers per pass
constexpr int kMatmulRows = 4;     // token rows sharing one decode of a byte row
constexpr int kMatmulVectors = 2;

// Eight packed bytes -> their signed low and high nibbles as floats. The bytes
// are sign-extended, so an arithmetic shift by 4 yields the signed high nibble.
inline void decode8(const std::uint8_t* bytes, __m256& lo, __m256& hi) {
  const __m256i v = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)));
  lo = _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(v, 28), 28));
  hi = _mm256_cvtepi32_ps(_mm256_srai_epi32(v, 4));
}

inline float nibble_lo(std::uint8_t b) { return static_cast<float>(static_cast<int>(b & 0xF) - ((b & 0x8) ? 16 : 0)); }
inline float nibble_hi(std::uint8_t b) { return static_cast<float>(static_cast<int>(b >> 4) - ((b & 0x80) ? 16 : 0)); }

// Output j of W x one lane at a time, for the outputs after the last full vector.
float dot_one(const QuantView& w, const float* x, std::uint64_t j) {
  const std::uint64_t out = w.out_feat;
  const std::uint64_t g = w.group_size;
  const std::uint64_t rows = w.rows;
  const PaddedInput input{w.in_feat};
  float acc = 0.0f;
  for (std::uint64_t p = 0; p < rows; ++p) {
    const float x0 = input(x, 2 * p);
    const float x1 = input(x, 2 * p + 1);
    const std::uint8_t b = w.data[p * out + j];
    const float s = w.scales[(2 * p / g) * out + j];
    acc = acc + s * (nibble_lo(b) * x0 + nibble_hi(b) * x1);
  }
  return acc;
}

// y[j0 .. j0 + 8V) for one input vector.
template <int V>
void matvec_block(const QuantView& w, const float* x, std::uint64_t j0, float* y) {
  const std::uint64_t out = w.out_feat;
  const std::uint64_t in = w.in_feat;
  const std::uint64_t g = w.group_size;
  const std::uint64_t rows = w.rows;
  __m256 acc[V];
  __m256 s[V];
  for (int v = 0; v < V; ++v) acc[v] = s[v] = _mm256_setzero_ps();
  std::uint64_t t = 0;
  std::uint64_t group_end = 0;
  for (std::uint64_t p = 0; p < rows; ++p) {
    if (p == group_end) {
      t = 2 * p / g;
      group_end = next_group_row(t, g);
      for (int v = 0; v < V; ++v) s[v] = _mm256_loadu_ps(w.scales + t * out + j0 + kLanes * v);
    }
    const auto step = [&](auto input) {
      const __m256 x0 = _mm256_set1_ps(input(x, 2 * p));
      const __m256 x1 = _mm256_set1_ps(input(x, 2 * p + 1));
      const std::uint8_t* row = w.data + p * out + j0;
      for (int v = 0; v < V; ++v) {
        __m256 lo, hi;
        decode8(row + kLanes * v, lo, hi);
        const __m256 pair = _mm256_add_ps(_mm256_mul_ps(lo, x0), _mm256_mul_ps(hi, x1));
        acc[v] = _mm256_add_ps(acc[v], _mm256_mul_ps(s[v], pair));
      }
    };
    if (2 * p + 1 < in) {
      step(DirectInput{});
    } else {
      step(PaddedInput{in});
    }
  }
  for (int v = 0; v < V; ++v) _mm256_storeu_ps(y + j0 + kLanes * v, acc[v]);
}

// Rows r0 .. r0 + R of y, outputs j0 .. j0 + 8V: each byte row is decoded
// once and applied to R token rows.
template <int R, int V>
void matmul_block(const QuantView& w, const float* x, std::uint64_t r0, std::uint64_t j0, float* y) {
  const std::uint64_t out = w.out_feat;
  const std::uint64_t in = w.in_feat;
  const std::uint64_t g = w.group_size;
  const std::uint64_t rows = w.rows;
  __m256 acc[R][V];
  __m256 s[V];
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < V; ++v) acc[r][v] = _mm256_setzero_ps();
  for (int v = 0; v < V; ++v) s[v] = _mm256_setzero_ps();
  std::uint64_t t = 0;
  std::uint64_t group_end = 0;
  for (std::uint64_t p = 0; p < rows; ++p) {
    if (p == group_end) {
      t = 2 * p / g;
      group_end = next_group_row(t, g);
      for (int v = 0; v < V; ++v) s[v] = _mm256_loadu_ps(w.scales + t * out + j0 + kLanes * v);
    }
    __m256 lo[V], hi[V];
    const std::uint8_t* row = w.data + p * out + j0;
    for (int v = 0; v < V; ++v) decode8(row + kLanes * v, lo[v], hi[v]);
    const auto step = [&](auto input) {
      for (int r = 0; r < R; ++r) {
        const float* xr = x + (r0 + r) * in;
        const __m256 x0 = _mm256_set1_ps(input(xr, 2 * p));
        const __m256 x1 = _mm256_set1_ps(input(xr, 2 * p + 1));
        for (int v = 0; v < V; ++v) {
          const __m256 pair = _mm256_add_ps(_mm256_mul_ps(lo[v], x0), _mm256_mul_ps(hi[v], x1));
          acc[r][v] = _mm256_add_ps(acc[r][v], _mm256_mul_ps(s[v], pair));
        }
      }
    };
    if (2 * p + 1 < in) {
      step(DirectInput{});
    } else {
      step(PaddedInput{in});
    }
  }
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < V; ++v) _mm256_storeu_ps(y + (r0 + r) * w.y_stride + j0 + kLanes * v, acc[r][v]);
}

// All outputs of rows r0 .. r0 + R.
template <int R>
void matmul_rows(const QuantView& w, const float* x, std::uint64_t r0, float* y) {
  const std::uint64_t out = w.out_feat;
  std::uint64_t j = 0;
  for (; j + kLanes * kMatmulVectors <= out; j += kLanes * kMatmulVectors) {
    matmul_block<R, kMatmulVectors>(w, x, r0, j, y);
  }
  for (; j + kLanes <= out; j += kLanes) matmul_block<R, 1>(w, x, r0, j, y);
  for (; j < out; ++j) {
    for (int r = 0; r < R; ++r) y[(r0 + r) * w.y_stride + j] = dot_one(w, x + (r0 + r) * w.in_feat, j);
  }
}

// The last n % kMatmulRows rows, with a row tile of exactly that height.
template <int R>
void matmul_tail(const QuantView& w, const float* x, std::uint64_t r0, std::uint64_t left, float* y) {
  if constexpr (R > 0) {
    if (left == R) {
      matmul_rows<R>(w, x, r0, y);
    } else {
      matmul_tail<R - 1>(w, x, r0, left, y);
    }
  }
}

}  // namespace

void matvec_avx2(const QuantView& w, const float* x, float* y) {
  const std::uint64_t out = w.out_feat;
  std::uint64_t j = 0;
  for (; j + kLanes * kMatvecVectors <= out; j += kLanes * kMatvecVectors) matvec_block<kMatvecVectors>(w, x, j, y);
  for (; j + kLanes <= out; j += kLanes) matvec_block<1>(w, x, j, y);
  for (; j < out; ++j) y[j] = dot_one(w, x, j);
}

void matmul_avx2(const QuantView& w, const float* x, std::uint64_t n, float* y) {
  std::uint64_t r = 0;
  for (; r + kMatmulRows <= n; r += kMatmulRows) matmul_rows<kMatmulRows>(w, x, r, y);
  matmul_tail<kMatmulRows - 1>(w, x, r, n - r, y);
}

}  // namespace tarvix

#endif  // x86
