// Speed of the 4-bit products on every available path, at the model's real
// projection sizes (d_model 512, kv width 256, feed-forward 2048), plus the
// machine's ceiling for the kernels' formula so results read as a fraction of it.
//
// Counters: MAC/s counts each (input, output) pair as one multiply-add, so a
// byte row of O outputs is 2 * O MACs; W/s is packed weight bytes per second
// (per call, however many token rows the call covers). Peak MAC/s is the same
// count for acc = acc + s * (lo * x0 + hi * x1) on registers, no memory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/kernels.h"
#include "core/quant.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TARVIX_BENCH_X86 1
#endif

namespace tarvix {
namespace {

struct Size {
  std::uint64_t in;
  std::uint64_t out;
  const char* what;
};

const Size kSizes[] = {
    {512, 512, "q/o proj"},
    {512, 256, "k/v proj"},
    {512, 2048, "ffn up/gate"},
    {2048, 512, "ffn down"},
};
const std::uint64_t kBatches[] = {8, 64, 256};
const Isa kIsas[] = {Isa::Scalar, Isa::Avx2, Isa::Avx512};

QuantLinear random_linear(std::uint64_t in, std::uint64_t out) {
  std::mt19937 gen(7);
  std::normal_distribution<float> dist(0.0f, 0.05f);
  std::vector<float> weights(in * out);
  for (float& v : weights) v = dist(gen);
  return quantize(weights.data(), in, out);
}

std::vector<float> random_inputs(std::size_t count) {
  std::mt19937 gen(11);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> x(count);
  for (float& v : x) v = dist(gen);
  return x;
}

void set_counters(benchmark::State& state, const QuantLinear& w, std::uint64_t n) {
  const double macs = 2.0 * static_cast<double>(w.byte_rows()) * static_cast<double>(w.out_feat) * n;
  const double iters = static_cast<double>(state.iterations());
  state.counters["MAC/s"] = benchmark::Counter(macs * iters, benchmark::Counter::kIsRate);
  state.counters["W/s"] = benchmark::Counter(static_cast<double>(w.data.size()) * iters, benchmark::Counter::kIsRate);
}

void bench_matvec(benchmark::State& state, Isa isa, Size size) {
  if (!set_kernel_isa(isa)) {
    state.SkipWithError("path not available on this CPU");
    return;
  }
  const QuantLinear w = random_linear(size.in, size.out);
  const std::vector<float> x = random_inputs(size.in);
  std::vector<float> y(size.out);
  state.SetLabel(size.what);
  for (auto _ : state) {
    matvec(w, x.data(), y.data());
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, w, 1);
}

void bench_matmul(benchmark::State& state, Isa isa, Size size, std::uint64_t n) {
  if (!set_kernel_isa(isa)) {
    state.SkipWithError("path not available on this CPU");
    return;
  }
  const QuantLinear w = random_linear(size.in, size.out);
  const std::vector<float> x = random_inputs(n * size.in);
  std::vector<float> y(n * size.out);
  state.SetLabel(size.what);
  for (auto _ : state) {
    matmul(w, x.data(), n, y.data());
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  set_counters(state, w, n);
}

#ifdef TARVIX_BENCH_X86
// Ceiling for the formula: eight independent accumulators in registers, each
// fed its own x0, x1 (hidden from the optimiser every step so nothing is
// hoisted). One step is 3 multiplies and 2 adds per lane, i.e. 2 MACs per lane.
// The chains are spelled out as named variables so they stay in registers.
constexpr int kPeakSteps = 256;

#define TARVIX_CHAIN(mul, add, k)                         \
  asm volatile("" : "+v"(x0_##k), "+v"(x1_##k));          \
  a_##k = add(a_##k, mul(s, add(mul(lo, x0_##k), mul(hi, x1_##k))))
#define TARVIX_PEAK_LOOP(Vec, set1, mul, add)                                                        \
  const Vec lo = set1(3.0f), hi = set1(-5.0f), s = set1(1e-3f);                                  \
  Vec a_0 = set1(0.0f), a_1 = a_0, a_2 = a_0, a_3 = a_0, a_4 = a_0, a_5 = a_0, a_6 = a_0, a_7 = a_0; \
  Vec x0_0 = set1(0.5f), x0_1 = x0_0, x0_2 = x0_0, x0_3 = x0_0, x0_4 = x0_0, x0_5 = x0_0,         \
      x0_6 = x0_0, x0_7 = x0_0;                                                                    \
  Vec x1_0 = set1(-0.25f), x1_1 = x1_0, x1_2 = x1_0, x1_3 = x1_0, x1_4 = x1_0, x1_5 = x1_0,       \
      x1_6 = x1_0, x1_7 = x1_0;                                                                    \
  for (auto _ : state) {                                                                           \
    for (int i = 0; i < kPeakSteps; ++i) {                                                         \
      TARVIX_CHAIN(mul, add, 0); TARVIX_CHAIN(mul, add, 1); TARVIX_CHAIN(mul, add, 2);             \
      TARVIX_CHAIN(mul, add, 3); TARVIX_CHAIN(mul, add, 4); TARVIX_CHAIN(mul, add, 5);             \
      TARVIX_CHAIN(mul, add, 6); TARVIX_CHAIN(mul, add, 7);                                        \
    }                                                                                              \
  }                                                                                                \
  Vec sum = add(add(add(a_0, a_1), add(a_2, a_3)), add(add(a_4, a_5), add(a_6, a_7)));           \
  benchmark::DoNotOptimize(sum)

void set_peak_counter(benchmark::State& state, int lanes) {
  const double macs = 2.0 * lanes * 8 * kPeakSteps;
  state.counters["MAC/s"] = benchmark::Counter(macs * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
}

__attribute__((target("avx2"))) void peak_avx2(benchmark::State& state) {
  if (!isa_available(Isa::Avx2)) {
    state.SkipWithError("AVX2 not available on this CPU");
    return;
  }
  TARVIX_PEAK_LOOP(__m256, _mm256_set1_ps, _mm256_mul_ps, _mm256_add_ps);
  set_peak_counter(state, 8);
}

__attribute__((target("avx512f"))) void peak_avx512(benchmark::State& state) {
  if (!isa_available(Isa::Avx512)) {
    state.SkipWithError("AVX-512 not available on this CPU");
    return;
  }
  TARVIX_PEAK_LOOP(__m512, _mm512_set1_ps, _mm512_mul_ps, _mm512_add_ps);
  set_peak_counter(state, 16);
}

#endif  // TARVIX_BENCH_X86

std::string size_name(const Size& s) { return std::to_string(s.in) + "x" + std::to_string(s.out); }

// Names read "matvec/avx512/512x2048" and "matmul/avx2/2048x512/n:64".
bool register_all() {
#ifdef TARVIX_BENCH_X86
  benchmark::RegisterBenchmark("peak/avx2", peak_avx2);
  benchmark::RegisterBenchmark("peak/avx512", peak_avx512);
#endif
  for (const Size& size : kSizes) {
    for (Isa isa : kIsas) {
      const std::string name = std::string("matvec/") + isa_name(isa) + "/" + size_name(size);
      benchmark::RegisterBenchmark(name.c_str(), bench_matvec, isa, size);
    }
  }
  for (const Size& size : kSizes) {
    for (std::uint64_t n : kBatches) {
      for (Isa isa : kIsas) {
        const std::string name = std::string("matmul/") + isa_name(isa) + "/" + size_name(size) +
                                 "/n:" + std::to_string(n);
        benchmark::RegisterBenchmark(name.c_str(), bench_matmul, isa, size, n);
      }
    }
  }
  return true;
}

const bool kRegistered = register_all();

}  // namespace
}  // namespace tarvix
