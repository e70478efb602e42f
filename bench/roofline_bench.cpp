// The machine's single-core limits for the roofline line of bench/e2e.py:
// memory bandwidth from a triad a[i] = b[i] + s * c[i] over working sets that
// sit in L2, in the last-level cache and (as far as it can) in memory, and
// float throughput from independent multiply and add chains on the widest
// vector unit. B/s counts the 12 bytes a triad element moves; FLOP/s counts
// each lane of each multiply or add.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tarvix {
namespace {

void triad(benchmark::State& state, std::uint64_t bytes) {
  const std::uint64_t n = bytes / 12;
  std::vector<float> a(n, 0.0f), b(n, 1.0f), c(n, 2.0f);
  const float s = 0.5f;
  for (auto _ : state) {
    float* pa = a.data();
    const float* pb = b.data();
    const float* pc = c.data();
    for (std::uint64_t i = 0; i < n; ++i) pa[i] = pb[i] + s * pc[i];
    benchmark::DoNotOptimize(a.data());
    benchmark::ClobberMemory();
  }
  state.counters["B/s"] = benchmark::Counter(12.0 * static_cast<double>(n) * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate);
}

#if defined(__x86_64__) || defined(__i386__)
constexpr int kSteps = 512;

// Eight chains x = x * m + a (a multiply and an add per lane per step),
// independent so that the units, not the latency, set the pace.
__attribute__((target("avx512f"))) void flops_avx512(benchmark::State& state) {
  if (!isa_available(Isa::Avx512)) {
    state.SkipWithError("AVX-512 not available on this CPU");
    return;
  }
  const __m512 m = _mm512_set1_ps(0.999f), add = _mm512_set1_ps(1e-3f);
  __m512 x0 = _mm512_set1_ps(1.0f), x1 = x0, x2 = x0, x3 = x0, x4 = x0, x5 = x0, x6 = x0, x7 = x0;
  for (auto _ : state) {
    for (int i = 0; i < kSteps; ++i) {
      x0 = _mm512_add_ps(_mm512_mul_ps(x0, m), add);
      x1 = _mm512_add_ps(_mm512_mul_ps(x1, m), add);
      x2 = _mm512_add_ps(_mm512_mul_ps(x2, m), add);
      x3 = _mm512_add_ps(_mm512_mul_ps(x3, m), add);
      x4 = _mm512_add_ps(_mm512_mul_ps(x4, m), add);
      x5 = _mm512_add_ps(_mm512_mul_ps(x5, m), add);
      x6 = _mm512_add_ps(_mm512_mul_ps(x6, m), add);
      x7 = _mm512_add_ps(_mm512_mul_ps(x7, m), add);
      asm volatile("" : "+v"(x0), "+v"(x1), "+v"(x2), "+v"(x3), "+v"(x4), "+v"(x5), "+v"(x6), "+v"(x7));
    }
  }
  benchmark::DoNotOptimize(x0);
  state.counters["FLOP/s"] = benchmark::Counter(2.0 * 16 * 8 * kSteps * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}

__attribute__((target("avx2"))) void flops_avx2(benchmark::State& state) {
  if (!isa_available(Isa::Avx2)) {
    state.SkipWithError("AVX2 not available on this CPU");
    return;
  }
  const __m256 m = _mm256_set1_ps(0.999f), add = _mm256_set1_ps(1e-3f);
  __m256 x0 = _mm256_set1_ps(1.0f), x1 = x0, x2 = x0, x3 = x0, x4 = x0, x5 = x0, x6 = x0, x7 = x0;
  for (auto _ : state) {
    for (int i = 0; i < kSteps; ++i) {
      x0 = _mm256_add_ps(_mm256_mul_ps(x0, m), add);
      x1 = _mm256_add_ps(_mm256_mul_ps(x1, m), add);
      x2 = _mm256_add_ps(_mm256_mul_ps(x2, m), add);
      x3 = _mm256_add_ps(_mm256_mul_ps(x3, m), add);
      x4 = _mm256_add_ps(_mm256_mul_ps(x4, m), add);
      x5 = _mm256_add_ps(_mm256_mul_ps(x5, m), add);
      x6 = _mm256_add_ps(_mm256_mul_ps(x6, m), add);
      x7 = _mm256_add_ps(_mm256_mul_ps(x7, m), add);
      asm volatile("" : "+v"(x0), "+v"(x1), "+v"(x2), "+v"(x3), "+v"(x4), "+v"(x5), "+v"(x6), "+v"(x7));
    }
  }
  benchmark::DoNotOptimize(x0);
  state.counters["FLOP/s"] = benchmark::Counter(2.0 * 8 * 8 * kSteps * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}
#endif

bool register_all() {
  // 1.5 MiB (L2), 24 MiB (the step's working set, last-level cache), 384 MiB.
  const std::pair<const char*, std::uint64_t> sizes[] = {
      {"triad/1.5MiB", 3u << 19}, {"triad/24MiB", 24u << 20}, {"triad/384MiB", 384u << 20}};
  for (const auto& [name, bytes] : sizes) benchmark::RegisterBenchmark(name, triad, bytes)->Unit(benchmark::kMicrosecond);
#if defined(__x86_64__) || defined(__i386__)
  benchmark::RegisterBenchmark("flops/avx2", flops_avx2);
  benchmark::RegisterBenchmark("flops/avx512", flops_avx512);
#endif
  return true;
}

const bool kRegistered = register_all();

}  // namespace
}  // namespace tarvix
