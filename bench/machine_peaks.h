// The core's arithmetic limits, measured on registers with no memory traffic,
// shared by the benchmarks that report their kernels as a fraction of them:
//   mul_add_*: independent multiply chains beside independent add chains, the
//              most float operations per second the vector unit sustains when
//              the two kinds come in equal numbers (FLOP/s counts each lane);
//   formula_*: acc = acc + s * (lo * x0 + hi * x1), the 4-bit products' exact
//              formula (3 multiplies and 2 adds per lane, each rounded), on
//              eight independent accumulators (MAC/s counts 2 per lane).
// Every chain is long and independent, so throughput rather than latency sets
// the pace; multiplying by 1.0 keeps values normal however long a chain runs.
#pragma once

#include <benchmark/benchmark.h>

#include "core/kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace tarvix::bench {

constexpr int kPeakSteps = 256;

#define TARVIX_MUL_ADD(mul, add, k)                       \
  x_##k = mul(x_##k, m);                                  \
  y_##k = add(y_##k, a);                                  \
  asm volatile("" : "+v"(x_##k), "+v"(y_##k))
#define TARVIX_MUL_ADD_LOOP(Vec, set1, mul, add)                                                     \
  Vec m = set1(1.0f), a = set1(1e-3f);                                                            \
  asm volatile("" : "+v"(m), "+v"(a));                                                            \
  Vec x_0 = m, x_1 = m, x_2 = m, x_3 = m, x_4 = m, x_5 = m, x_6 = m, y_0 = m, y_1 = m, y_2 = m,   \
      y_3 = m, y_4 = m, y_5 = m, y_6 = m;                                                         \
  for (auto _ : state) {                                                                          \
    for (int i = 0; i < kPeakSteps; ++i) {                                                        \
      TARVIX_MUL_ADD(mul, add, 0); TARVIX_MUL_ADD(mul, add, 1); TARVIX_MUL_ADD(mul, add, 2);      \
      TARVIX_MUL_ADD(mul, add, 3); TARVIX_MUL_ADD(mul, add, 4); TARVIX_MUL_ADD(mul, add, 5);      \
      TARVIX_MUL_ADD(mul, add, 6);                                                                \
    }                                                                                             \
  }                                                                                               \
  Vec sum = add(add(add(x_0, y_0), add(x_1, y_1)), add(add(x_2, y_2), add(x_3, y_3)));            \
  sum = add(sum, add(add(add(x_4, y_4), add(x_5, y_5)), add(x_6, y_6)));                          \
  benchmark::DoNotOptimize(sum)

#define TARVIX_FORMULA(mul, add, k)                       \
  asm volatile("" : "+v"(x0_##k), "+v"(x1_##k));          \
  a_##k = add(a_##k, mul(s, add(mul(lo, x0_##k), mul(hi, x1_##k))))
#define TARVIX_FORMULA_LOOP(Vec, set1, mul, add)                                                     \
  const Vec lo = set1(3.0f), hi = set1(-5.0f), s = set1(1e-3f);                                  \
  Vec a_0 = set1(0.0f), a_1 = a_0, a_2 = a_0, a_3 = a_0, a_4 = a_0, a_5 = a_0, a_6 = a_0, a_7 = a_0; \
  Vec x0_0 = set1(0.5f), x0_1 = x0_0, x0_2 = x0_0, x0_3 = x0_0, x0_4 = x0_0, x0_5 = x0_0,         \
      x0_6 = x0_0, x0_7 = x0_0;                                                                    \
  Vec x1_0 = set1(-0.25f), x1_1 = x1_0, x1_2 = x1_0, x1_3 = x1_0, x1_4 = x1_0, x1_5 = x1_0,       \
      x1_6 = x1_0, x1_7 = x1_0;                                                                    \
  for (auto _ : state) {                                                                           \
    for (int i = 0; i < kPeakSteps; ++i) {                                                         \
      TARVIX_FORMULA(mul, add, 0); TARVIX_FORMULA(mul, add, 1); TARVIX_FORMULA(mul, add, 2);       \
      TARVIX_FORMULA(mul, add, 3); TARVIX_FORMULA(mul, add, 4); TARVIX_FORMULA(mul, add, 5);       \
      TARVIX_FORMULA(mul, add, 6); TARVIX_FORMULA(mul, add, 7);                                    \
    }                                                                                              \
  }                                                                                                \
  Vec sum = add(add(add(a_0, a_1), add(a_2, a_3)), add(add(a_4, a_5), add(a_6, a_7)));           \
  benchmark::DoNotOptimize(sum)

inline bool have(benchmark::State& state, Isa isa) {
  if (isa_available(isa)) return true;
  state.SkipWithError("path not available on this CPU");
  return false;
}

inline void rate(benchmark::State& state, const char* name, double per_iteration) {
  state.counters[name] =
      benchmark::Counter(per_iteration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

__attribute__((target("avx2"))) inline void mul_add_avx2(benchmark::State& state) {
  if (!have(state, Isa::Avx2)) return;
  TARVIX_MUL_ADD_LOOP(__m256, _mm256_set1_ps, _mm256_mul_ps, _mm256_add_ps);
  rate(state, "FLOP/s", 2.0 * 8 * 7 * kPeakSteps);
}

__attribute__((target("avx512f"))) inline void mul_add_avx512(benchmark::State& state) {
  if (!have(state, Isa::Avx512)) return;
  TARVIX_MUL_ADD_LOOP(__m512, _mm512_set1_ps, _mm512_mul_ps, _mm512_add_ps);
  rate(state, "FLOP/s", 2.0 * 16 * 7 * kPeakSteps);
}

__attribute__((target("avx2"))) inline void formula_avx2(benchmark::State& state) {
  if (!have(state, Isa::Avx2)) return;
  TARVIX_FORMULA_LOOP(__m256, _mm256_set1_ps, _mm256_mul_ps, _mm256_add_ps);
  rate(state, "MAC/s", 2.0 * 8 * 8 * kPeakSteps);
}

__attribute__((target("avx512f"))) inline void formula_avx512(benchmark::State& state) {
  if (!have(state, Isa::Avx512)) return;
  TARVIX_FORMULA_LOOP(__m512, _mm512_set1_ps, _mm512_mul_ps, _mm512_add_ps);
  rate(state, "MAC/s", 2.0 * 16 * 8 * kPeakSteps);
}

#undef TARVIX_MUL_ADD
#undef TARVIX_MUL_ADD_LOOP
#undef TARVIX_FORMULA
#undef TARVIX_FORMULA_LOOP

// Registers the four under "mul_add/<path>" and "formula/<path>".
inline void register_peaks() {
  benchmark::RegisterBenchmark("mul_add/avx2", mul_add_avx2);
  benchmark::RegisterBenchmark("mul_add/avx512", mul_add_avx512);
  benchmark::RegisterBenchmark("formula/avx2", formula_avx2);
  benchmark::RegisterBenchmark("formula/avx512", formula_avx512);
}

}  // namespace tarvix::bench

#else

namespace tarvix::bench {
inline void register_peaks() {}
}  // namespace tarvix::bench

#endif
