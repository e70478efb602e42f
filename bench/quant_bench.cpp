// Speed of the 4-bit products on every available path, at the model's real
// projection sizes (d_model 512, kv width 256, feed-forward 2048, and the
// shipped model's), laid out as the loader lays them, plus the machine's
// ceiling for the kernels' formula so results read as a fraction of it.
//
// Counters: MAC/s counts each (input, output) pair as one multiply-add, so a
// byte row of O outputs is 2 * O MACs; W/s is packed weight bytes per second
// (per call, however many token rows the call covers). formula/<path> is the
// same count for acc = acc + s * (lo * x0 + hi * x1) on registers, no memory
// (machine_peaks.h).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/kernels.h"
#include "core/quant.h"
#include "machine_peaks.h"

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
    {192, 192, "demo q/o proj"},  // the shipped model (d_model 192, kv width 64, feed-forward 512)
    {192, 64, "demo k/v proj"},
    {192, 512, "demo ffn up/gate"},
    {512, 192, "demo ffn down"},
};
const std::uint64_t kBatches[] = {8, 64, 256};
const Isa kIsas[] = {Isa::Scalar, Isa::Avx2, Isa::Avx512};

QuantLinear random_linear(std::uint64_t in, std::uint64_t out) {
  std::mt19937 gen(7);
  std::normal_distribution<float> dist(0.0f, 0.05f);
  std::vector<float> weights(in * out);
  for (float& v : weights) v = dist(gen);
  QuantLinear w = quantize(weights.data(), in, out);
  pack_for_streaming(w);  // as the loader lays every projection out
  return w;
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


std::string size_name(const Size& s) { return std::to_string(s.in) + "x" + std::to_string(s.out); }

// Names read "matvec/avx512/512x2048" and "matmul/avx2/2048x512/n:64".
bool register_all() {
  bench::register_peaks();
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
