// Speed of attend() for one query head (head_dim 64) over m positions: the
// scalar reference on row-major keys and the vector path on transposed keys
// (as caches hold them). MAC/s counts the m * head_dim multiply-adds of the
// scores plus those of the weighted sum.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/attn.h"
#include "core/kernels.h"

namespace tarvix {
namespace {

constexpr std::uint64_t kHeadDim = 64;
constexpr std::uint64_t kKvHeads = 4;

struct Data {
  std::vector<float> keys, kt, values, q, scores, out;
};

Data make(std::uint64_t m) {
  std::mt19937 gen(9);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  const std::uint64_t kv = kKvHeads * kHeadDim;
  Data d;
  d.keys.resize(m * kv);
  d.values.resize(m * kv);
  d.q.resize(kHeadDim);
  for (float& v : d.keys) v = dist(gen);
  for (float& v : d.values) v = dist(gen);
  for (float& v : d.q) v = dist(gen);
  d.kt.resize(m * kv);
  for (std::uint64_t p = 0; p < m; ++p)
    for (std::uint64_t e = 0; e < kv; ++e) d.kt[e * m + p] = d.keys[p * kv + e];
  d.scores.resize(m);
  d.out.resize(kHeadDim);
  return d;
}

void set_counters(benchmark::State& state, std::uint64_t m) {
  state.counters["MAC/s"] = benchmark::Counter(2.0 * static_cast<double>(m * kHeadDim) *
                                                   static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
}

void bench_reference(benchmark::State& state, std::uint64_t m) {
  Data d = make(m);
  for (auto _ : state) {
    attend(d.q.data(), d.keys.data(), d.values.data(), m, kKvHeads * kHeadDim, 1, kHeadDim, d.scores.data(),
           d.out.data());
    benchmark::DoNotOptimize(d.out.data());
  }
  set_counters(state, m);
}

void bench_transposed(benchmark::State& state, Isa isa, std::uint64_t m) {
  if (!set_kernel_isa(isa)) {
    state.SkipWithError("path not available on this CPU");
    return;
  }
  Data d = make(m);
  for (auto _ : state) {
    attend_transposed(d.q.data(), d.kt.data(), m, d.values.data(), m, kKvHeads * kHeadDim, 1, kHeadDim,
                      d.scores.data(), d.out.data());
    benchmark::DoNotOptimize(d.out.data());
  }
  set_counters(state, m);
}

bool register_all() {
  // A few decoder positions, a typical prompt, the longest prompt.
  for (std::uint64_t m : {16, 256, 1024}) {
    benchmark::RegisterBenchmark(("attend/reference/m:" + std::to_string(m)).c_str(), bench_reference, m);
    for (Isa isa : {Isa::Avx2, Isa::Avx512}) {
      const std::string name = std::string("attend/") + isa_name(isa) + "/m:" + std::to_string(m);
      benchmark::RegisterBenchmark(name.c_str(), bench_transposed, isa, m);
    }
  }
  return true;
}

const bool kRegistered = register_all();

}  // namespace
}  // namespace tarvix
