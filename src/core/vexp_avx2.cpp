// AVX2 exponentials: eight floats per step, evaluated as two vectors of four
// doubles. Built with -mavx2 only (no FMA); see vexp_kernels.h for the method
// and when a lane defers to expf.
#include "core/vexp_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cmath>

namespace tarvix {

namespace {

constexpr std::uint64_t kLanes = 8;

// exp of four floats in double precision; the returned bits (one per lane)
// flag roundings too close to a midpoint to trust.
inline __m256d exp4(__m128 xf, int* near) {
  const __m256d x = _mm256_cvtps_pd(xf);
  const __m256d shift = _mm256_set1_pd(0x1.8p52);
  const __m256d t = _mm256_add_pd(_mm256_mul_pd(x, _mm256_set1_pd(0x1.71547652b82fep0)), shift);
  const __m256d k = _mm256_sub_pd(t, shift);
  // ln2 = hi + lo with hi's low 21 bits clear, so k * hi and x - k * hi are exact.
  const __m256d r = _mm256_sub_pd(_mm256_sub_pd(x, _mm256_mul_pd(k, _mm256_set1_pd(0x1.62e42feep-1))),
                                  _mm256_mul_pd(k, _mm256_set1_pd(0x1.a39ef35793c76p-33)));
  __m256d p = _mm256_set1_pd(1.0 / 3628800.0);
  const double coef[] = {1.0 / 362880.0, 1.0 / 40320.0, 1.0 / 5040.0, 1.0 / 720.0, 1.0 / 120.0,
                         1.0 / 24.0,     1.0 / 6.0,     0.5,          1.0,          1.0};
  for (double c : coef) p = _mm256_add_pd(_mm256_mul_pd(p, r), _mm256_set1_pd(c));
  // t holds 0x1.8p52 + k, so its bits minus those of 0x1.8p52 are k.
  const __m256i bias = _mm256_set1_epi64x(1023 - 0x4338000000000000LL);
  const __m256i scale = _mm256_slli_epi64(_mm256_add_epi64(_mm256_castpd_si256(t), bias), 52);
  const __m256d y = _mm256_mul_pd(p, _mm256_castsi256_pd(scale));
  const __m256i low = _mm256_and_si256(_mm256_castpd_si256(y), _mm256_set1_epi64x((1LL << 29) - 1));
  const __m256i from = _mm256_sub_epi64(low, _mm256_set1_epi64x((1LL << 28) - kExpMidpointWindow));
  // 0 <= from <= 2W, as signed compares (from lies within +-2^29).
  const __m256i in_window = _mm256_andnot_si256(_mm256_cmpgt_epi64(from, _mm256_set1_epi64x(2 * kExpMidpointWindow)),
                                                _mm256_cmpgt_epi64(from, _mm256_set1_epi64x(-1)));
  *near = _mm256_movemask_pd(_mm256_castsi256_pd(in_window));
  return y;
}

inline void exp8(const float* x, float* y) {
  const __m256 xf = _mm256_loadu_ps(x);
  const __m256 xc = _mm256_max_ps(_mm256_min_ps(xf, _mm256_set1_ps(100.0f)), _mm256_set1_ps(-150.0f));
  int near_lo, near_hi;
  const __m256d lo = exp4(_mm256_castps256_ps128(xc), &near_lo);
  const __m256d hi = exp4(_mm256_extractf128_ps(xc, 1), &near_hi);
  const __m256 out = _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
  const __m256 subnormal = _mm256_and_ps(_mm256_cmp_ps(xf, _mm256_set1_ps(-87.0f), _CMP_LT_OQ),
                                         _mm256_cmp_ps(xf, _mm256_set1_ps(-104.0f), _CMP_GE_OQ));
  const __m256 nan = _mm256_cmp_ps(xf, xf, _CMP_UNORD_Q);
  unsigned defer = static_cast<unsigned>(near_lo | near_hi << 4 | _mm256_movemask_ps(_mm256_or_ps(subnormal, nan)));
  if (defer == 0) {
    _mm256_storeu_ps(y, out);
    return;
  }
  alignas(32) float in[kLanes];
  _mm256_store_ps(in, xf);  // x and y may alias
  _mm256_storeu_ps(y, out);
  for (; defer != 0; defer &= defer - 1) {
    const int i = __builtin_ctz(defer);
    y[i] = expf(in[i]);
  }
}

}  // namespace

void exp_floats_avx2(const float* x, float* y, std::uint64_t n) {
  std::uint64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) exp8(x + i, y + i);
  for (; i < n; ++i) y[i] = expf(x[i]);
}

}  // namespace tarvix

#endif  // x86
