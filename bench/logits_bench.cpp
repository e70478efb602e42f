// Speed of the tied-logits pass at the model's size (8192 rows of 512) on
// every path. MAC/s counts one multiply-add per (row, element); B/s is the
// embedding bytes streamed per second (16 MiB per call, from cache or memory).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/kernels.h"
#include "core/logits.h"

namespace tarvix {
namespace {

void bench_logits(benchmark::State& state, Isa isa, std::uint64_t rows, std::uint64_t cols) {
  if (!set_kernel_isa(isa)) {
    state.SkipWithError("path not available on this CPU");
    return;
  }
  std::mt19937 gen(5);
  std::normal_distribution<float> dist(0.0f, 0.05f);
  std::vector<float> m(rows * cols);
  for (float& v : m) v = dist(gen);
  const PanelMatrix e = PanelMatrix::create(m.data(), rows, cols);
  m = {};
  std::vector<float> x(cols), out(rows);
  for (float& v : x) v = dist(gen);
  for (auto _ : state) {
    logits(e, x.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["MAC/s"] = benchmark::Counter(static_cast<double>(rows * cols) * iters, benchmark::Counter::kIsRate);
  state.counters["B/s"] = benchmark::Counter(4.0 * static_cast<double>(rows * cols) * iters, benchmark::Counter::kIsRate);
}

bool register_all() {
  for (Isa isa : {Isa::Scalar, Isa::Avx2, Isa::Avx512}) {
    for (std::uint64_t rows : {8192, 1536}) {
      const std::uint64_t cols = rows == 8192 ? 512 : 128;  // default config; demo model
      const std::string name = std::string("logits/") + isa_name(isa) + "/" + std::to_string(rows) + "x" +
                               std::to_string(cols);
      benchmark::RegisterBenchmark(name.c_str(), bench_logits, isa, rows, cols)->Unit(benchmark::kMicrosecond);
    }
  }
  return true;
}

const bool kRegistered = register_all();

}  // namespace
}  // namespace tarvix
