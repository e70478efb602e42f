// The machine's single-core limits for the roofline line of bench/e2e.py:
// memory bandwidth from a triad a[i] = b[i] + s * c[i] over working sets that
// sit in L2, in the last-level cache and (as far as it can) in memory, and the
// arithmetic peaks of machine_peaks.h. B/s counts the 12 bytes a triad element
// moves.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "machine_peaks.h"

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

bool register_all() {
  // 1.5 MiB (L2), 24 MiB (the step's working set, last-level cache), 384 MiB.
  const std::pair<const char*, std::uint64_t> sizes[] = {
      {"triad/1.5MiB", 3u << 19}, {"triad/24MiB", 24u << 20}, {"triad/384MiB", 384u << 20}};
  for (const auto& [name, bytes] : sizes) benchmark::RegisterBenchmark(name, triad, bytes)->Unit(benchmark::kMicrosecond);
  bench::register_peaks();
  return true;
}

const bool kRegistered = register_all();

}  // namespace
}  // namespace tarvix
