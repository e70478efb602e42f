// AVX-512 exponentials: sixteen floats per step, evaluated as two vectors of
// eight doubles. Built with -mavx512f -mavx512bw -mavx512vl; see
// vexp_kernels.h for the method and when a lane defers to expf.
#include "core/vexp_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cmath>

// GCC 12's _mm512_undefined_* helpers self-initialise a register on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tarvix {

namespace {

constexpr std::uint64_t kLanes = 16;

// exp of eight floats in double precision; *near flags the lanes whose
// rounding to float lies too close to a midpoint to trust.
inline __m512d exp8(__m256 xf, __mmask8* near) {
  const __m512d x = _mm512_cvtps_pd(xf);
  const __m512d shift = _mm512_set1_pd(0x1.8p52);
  const __m512d t = _mm512_add_pd(_mm512_mul_pd(x, _mm512_set1_pd(0x1.71547652b82fep0)), shift);
  const __m512d k = _mm512_sub_pd(t, shift);
  // ln2 = hi + lo with hi's low 21 bits clear, so k * hi and x - k * hi are exact.
  const __m512d r = _mm512_sub_pd(_mm512_sub_pd(x, _mm512_mul_pd(k, _mm512_set1_pd(0x1.62e42feep-1))),
                                  _mm512_mul_pd(k, _mm512_set1_pd(0x1.a39ef35793c76p-33)));
  __m512d p = _mm512_set1_pd(1.0 / 3628800.0);
  const double coef[] = {1.0 / 362880.0, 1.0 / 40320.0, 1.0 / 5040.0, 1.0 / 720.0, 1.0 / 120.0,
                         1.0 / 24.0,     1.0 / 6.0,     0.5,          1.0,          1.0};
  for (double c : coef) p = _mm512_add_pd(_mm512_mul_pd(p, r), _mm512_set1_pd(c));
  // t holds 0x1.8p52 + k, so its bits minus those of 0x1.8p52 are k.
  const __m512i bias = _mm512_set1_epi64(1023 - 0x4338000000000000LL);
  const __m512i scale = _mm512_slli_epi64(_mm512_add_epi64(_mm512_castpd_si512(t), bias), 52);
  const __m512d y = _mm512_mul_pd(p, _mm512_castsi512_pd(scale));
  const __m512i low = _mm512_and_si512(_mm512_castpd_si512(y), _mm512_set1_epi64((1LL << 29) - 1));
  const __m512i from = _mm512_sub_epi64(low, _mm512_set1_epi64((1LL << 28) - kExpMidpointWindow));
  *near = _mm512_cmple_epu64_mask(from, _mm512_set1_epi64(2 * kExpMidpointWindow));
  return y;
}

// Sixteen lanes of x (only those in `lanes` are read and written).
inline void exp16(const float* x, float* y, __mmask16 lanes) {
  const __m512 xf = _mm512_maskz_loadu_ps(lanes, x);
  const __m512 xc = _mm512_max_ps(_mm512_min_ps(xf, _mm512_set1_ps(100.0f)), _mm512_set1_ps(-150.0f));
  __mmask8 near_lo, near_hi;
  const __m512d lo = exp8(_mm512_castps512_ps256(xc), &near_lo);
  const __m512d hi = exp8(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(xc), 1)), &near_hi);
  const __m256 flo = _mm512_cvtpd_ps(lo);
  const __m256 fhi = _mm512_cvtpd_ps(hi);
  const __m512 out = _mm512_castpd_ps(
      _mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(flo)), _mm256_castps_pd(fhi), 1));
  const __mmask16 subnormal = _mm512_cmp_ps_mask(xf, _mm512_set1_ps(-87.0f), _CMP_LT_OQ) &
                              _mm512_cmp_ps_mask(xf, _mm512_set1_ps(-104.0f), _CMP_GE_OQ);
  const __mmask16 nan = _mm512_cmp_ps_mask(xf, xf, _CMP_UNORD_Q);
  unsigned defer = (static_cast<unsigned>(near_lo) | static_cast<unsigned>(near_hi) << 8 | subnormal | nan) & lanes;
  if (defer == 0) {
    _mm512_mask_storeu_ps(y, lanes, out);
    return;
  }
  alignas(64) float in[kLanes];
  _mm512_store_ps(in, xf);  // x and y may alias
  _mm512_mask_storeu_ps(y, lanes, out);
  for (; defer != 0; defer &= defer - 1) {
    const int i = __builtin_ctz(defer);
    y[i] = expf(in[i]);
  }
}

}  // namespace

void exp_floats_avx512(const float* x, float* y, std::uint64_t n) {
  std::uint64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) exp16(x + i, y + i, 0xFFFF);
  if (i < n) exp16(x + i, y + i, static_cast<__mmask16>((1u << (n - i)) - 1u));
}

}  // namespace tarvix

#endif  // x86
