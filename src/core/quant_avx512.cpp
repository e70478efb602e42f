// AVX-512 kernels for the 4-bit products: sixteen consecutive outputs per
// vector, every lane keeping the order of matvec_ref, acc = acc + s * (lo*x0 +
// hi*x1) with each product rounded. Built with -mavx512f -mavx512bw -mavx512vl;
// intrinsics only multiply and add, so no FMA is formed (-ffp-contract=off).
#include "core/quant_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// GCC 12's _mm512_undefined_epi32() (behind srli, cvtepu8 and permutexvar)
// self-initialises a register on purpose and trips this warning at every use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tarvix {

namespace {

constexpr std::uint64_t kLanes = 16;
constexpr int kMatvecVectors = 8;  // 128 outputs held in registers per pass
constexpr int kMatmulRows = 6;     // token rows sharing one decode of a byte row
constexpr int kMatmulVectors = 3;

// Value of each nibble 0..15 as a signed two's-complement float. vpermps reads
// only the low 4 bits of each index, so a zero-extended byte indexes its low
// nibble directly and the byte shifted right by 4 its high nibble.
inline __m512 nibble_values() {
  return _mm512_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, -8.0f, -7.0f, -6.0f, -5.0f, -4.0f, -3.0f,
                        -2.0f, -1.0f);
}

// Sixteen packed bytes zero-extended to 32-bit lanes; with kTail only the lanes
// in `mask` are read (the rest are 0).
template <bool kTail>
inline __m512i load_bytes(const std::uint8_t* p, __mmask16 mask) {
  if constexpr (kTail) {
    return _mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(mask, p));
  } else {
    (void)mask;
    return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
}

template <bool kTail>
inline __m512 load_floats(const float* p, __mmask16 mask) {
  if constexpr (kTail) {
    return _mm512_maskz_loadu_ps(mask, p);
  } else {
    (void)mask;
    return _mm512_loadu_ps(p);
  }
}

template <bool kTail>
inline void store_floats(float* p, __mmask16 mask, __m512 v) {
  if constexpr (kTail) {
    _mm512_mask_storeu_ps(p, mask, v);
  } else {
    (void)mask;
    _mm512_storeu_ps(p, v);
  }
}

// y[j0 .. j0 + 16V) for one input vector; with kTail the last vector covers
// only the lanes in `mask`. For a fixed pair (x0, x1) the 16 possible products
// nibble * x0 and nibble * x1 are computed once per byte row and looked up per
// lane: the same rounded products the reference forms one by one.
template <int V, bool kTail>
void matvec_block(const QuantView& w, const float* x, std::uint64_t j0, __mmask16 mask, float* y) {
  const std::uint64_t out = w.out_feat;
  const std::uint64_t in = w.in_feat;
  const std::uint64_t g = w.group_size;
  const std::uint64_t rows = w.rows;
  const __m512 nib = nibble_values();
  constexpr __mmask16 kFull = 0xFFFF;
  __m512 acc[V];
  __m512 s[V];
  for (int v = 0; v < V; ++v) acc[v] = s[v] = _mm512_setzero_ps();
  std::uint64_t t = 0;
  std::uint64_t group_end = 0;
  for (std::uint64_t p = 0; p < rows; ++p) {
    if (p == group_end) {
      t = 2 * p / g;
      group_end = next_group_row(t, g);
      const float* srow = w.scales + t * out + j0;
      for (int v = 0; v < V - 1; ++v) s[v] = load_floats<false>(srow + kLanes * v, kFull);
      s[V - 1] = load_floats<kTail>(srow + kLanes * (V - 1), mask);
    }
    const auto step = [&](auto input) {
      const __m512 prod0 = _mm512_mul_ps(nib, _mm512_set1_ps(input(x, 2 * p)));
      const __m512 prod1 = _mm512_mul_ps(nib, _mm512_set1_ps(input(x, 2 * p + 1)));
      const std::uint8_t* row = w.data + p * out + j0;
      for (int v = 0; v < V; ++v) {
        const __m512i b = (v == V - 1) ? load_bytes<kTail>(row + kLanes * v, mask)
                                       : load_bytes<false>(row + kLanes * v, kFull);
        const __m512 lo_x0 = _mm512_permutexvar_ps(b, prod0);
        const __m512 hi_x1 = _mm512_permutexvar_ps(_mm512_srli_epi32(b, 4), prod1);
        acc[v] = _mm512_add_ps(acc[v], _mm512_mul_ps(s[v], _mm512_add_ps(lo_x0, hi_x1)));
      }
    };
    if (2 * p + 1 < in) {
      step(DirectInput{});
    } else {
      step(PaddedInput{in});
    }
  }
  for (int v = 0; v < V - 1; ++v) store_floats<false>(y + j0 + kLanes * v, kFull, acc[v]);
  store_floats<kTail>(y + j0 + kLanes * (V - 1), mask, acc[V - 1]);
}

// Rows r0 .. r0 + R of y, outputs j0 .. j0 + 16V (the last vector masked with
// kTail): each byte row is decoded once and applied to R token rows.
template <int R, int V, bool kTail>
void matmul_block(const QuantView& w, const float* x, std::uint64_t r0, std::uint64_t j0, __mmask16 mask,
                  float* y) {
  const std::uint64_t out = w.out_feat;
  const std::uint64_t in = w.in_feat;
  const std::uint64_t g = w.group_size;
  const std::uint64_t rows = w.rows;
  const __m512 nib = nibble_values();
  constexpr __mmask16 kFull = 0xFFFF;
  __m512 acc[R][V];
  __m512 s[V];
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < V; ++v) acc[r][v] = _mm512_setzero_ps();
  for (int v = 0; v < V; ++v) s[v] = _mm512_setzero_ps();
  std::uint64_t t = 0;
  std::uint64_t group_end = 0;
  for (std::uint64_t p = 0; p < rows; ++p) {
    if (p == group_end) {
      t = 2 * p / g;
      group_end = next_group_row(t, g);
      const float* srow = w.scales + t * out + j0;
      for (int v = 0; v < V - 1; ++v) s[v] = load_floats<false>(srow + kLanes * v, kFull);
      s[V - 1] = load_floats<kTail>(srow + kLanes * (V - 1), mask);
    }
    __m512 lo[V], hi[V];
    const std::uint8_t* row = w.data + p * out + j0;
    for (int v = 0; v < V; ++v) {
      const __m512i b = (v == V - 1) ? load_bytes<kTail>(row + kLanes * v, mask)
                                     : load_bytes<false>(row + kLanes * v, kFull);
      lo[v] = _mm512_permutexvar_ps(b, nib);
      hi[v] = _mm512_permutexvar_ps(_mm512_srli_epi32(b, 4), nib);
    }
    const auto step = [&](auto input) {
      for (int r = 0; r < R; ++r) {
        const float* xr = x + (r0 + r) * in;
        const __m512 x0 = _mm512_set1_ps(input(xr, 2 * p));
        const __m512 x1 = _mm512_set1_ps(input(xr, 2 * p + 1));
        for (int v = 0; v < V; ++v) {
          const __m512 pair = _mm512_add_ps(_mm512_mul_ps(lo[v], x0), _mm512_mul_ps(hi[v], x1));
          acc[r][v] = _mm512_add_ps(acc[r][v], _mm512_mul_ps(s[v], pair));
        }
      }
    };
    if (2 * p + 1 < in) {
      step(DirectInput{});
    } else {
      step(PaddedInput{in});
    }
  }
  for (int r = 0; r < R; ++r) {
    float* yr = y + (r0 + r) * w.y_stride + j0;
    for (int v = 0; v < V - 1; ++v) store_floats<false>(yr + kLanes * v, kFull, acc[r][v]);
    store_floats<kTail>(yr + kLanes * (V - 1), mask, acc[r][V - 1]);
  }
}

inline __mmask16 tail_mask(std::uint64_t lanes) { return static_cast<__mmask16>((1u << lanes) - 1u); }

// All outputs of rows r0 .. r0 + R.
template <int R>
void matmul_rows(const QuantView& w, const float* x, std::uint64_t r0, float* y) {
  const std::uint64_t out = w.out_feat;
  std::uint64_t j = 0;
  for (; j + kLanes * kMatmulVectors <= out; j += kLanes * kMatmulVectors) {
    matmul_block<R, kMatmulVectors, false>(w, x, r0, j, 0xFFFF, y);
  }
  if (j + kLanes * 2 <= out) {
    matmul_block<R, 2, false>(w, x, r0, j, 0xFFFF, y);
    j += kLanes * 2;
  }
  for (; j + kLanes <= out; j += kLanes) matmul_block<R, 1, false>(w, x, r0, j, 0xFFFF, y);
  if (j < out) matmul_block<R, 1, true>(w, x, r0, j, tail_mask(out - j), y);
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

void matvec_avx512(const QuantView& w, const float* x, float* y) {
  const std::uint64_t out = w.out_feat;
  std::uint64_t j = 0;
  for (; j + kLanes * kMatvecVectors <= out; j += kLanes * kMatvecVectors) {
    matvec_block<kMatvecVectors, false>(w, x, j, 0xFFFF, y);
  }
  // What is left (a block narrower than 128, as the last of a 192-wide
  // projection) in as few passes over the rows as possible.
  if (j + kLanes * 4 <= out) {
    matvec_block<4, false>(w, x, j, 0xFFFF, y);
    j += kLanes * 4;
  }
  if (j + kLanes * 2 <= out) {
    matvec_block<2, false>(w, x, j, 0xFFFF, y);
    j += kLanes * 2;
  }
  for (; j + kLanes <= out; j += kLanes) matvec_block<1, false>(w, x, j, 0xFFFF, y);
  if (j < out) matvec_block<1, true>(w, x, j, tail_mask(out - j), y);
}

void matmul_avx512(const QuantView& w, const float* x, std::uint64_t n, float* y) {
  std::uint64_t r = 0;
  for (; r + kMatmulRows <= n; r += kMatmulRows) matmul_rows<kMatmulRows>(w, x, r, y);
  matmul_tail<kMatmulRows - 1>(w, x, r, n - r, y);
}

}  // namespace tarvix

#endif  // x86
