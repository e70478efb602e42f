// One decoder step and one encoder pass of the default configuration
// (d_model 512, 8/4 heads, 12 encoder and 8 decoder layers, vocabulary 8192)
// with random 4-bit weights and a bfloat16 embedding, without and with a
// 2048-wide SwiGLU feed-forward, on every path. Each result also carries what
// the pass must move and compute, for the roofline line of bench/e2e.py:
//   bytes: packed weights + scales + the embedding as the model holds it
//          (step) and the cache rows attended;
//   macs:  multiply-adds of the 4-bit projections (2 per weight pair per
//          output), which run at the formula's peak (machine_peaks.h);
//   other_flops: 2 per multiply-add of logits and attention;
//   flops: both together, 5 per weight pair (3 mul + 2 add) plus other_flops.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/kernels.h"
#include "core/model.h"

namespace tarvix {
namespace {

constexpr std::uint64_t kPrompt = 200;       // encoder positions of a typical request
constexpr std::uint64_t kStepPosition = 16;  // self positions already cached

ModelConfig bench_config(bool ffn) {
  ModelConfig c;  // the defaults
  c.no_feedforward = !ffn;
  c.activation = Activation::SwiGlu;
  return c;
}

// What one pass moves and computes (see the top of the file).
struct Work {
  double bytes = 0, macs = 0, other_flops = 0;
  double flops() const { return 2.5 * macs + other_flops; }
};

struct Built {
  std::unique_ptr<Model> model;
  Work step, encode;
};

const Built& built(bool ffn) {
  static std::unique_ptr<Built> cache[2];
  std::unique_ptr<Built>& slot = cache[ffn ? 1 : 0];
  if (slot) return *slot;
  const ModelConfig c = bench_config(ffn);
  std::mt19937 gen(ffn ? 2 : 1);
  std::normal_distribution<float> dist(0.0f, 0.05f);
  auto vec = [&](std::uint64_t n) {
    Tensor t(n);
    for (float& v : t) v = dist(gen);
    return t;
  };
  auto linear = [&](std::uint64_t in, std::uint64_t out) {
    const Tensor w = vec(in * out);
    return quantize(w.data(), in, out);
  };
  const std::uint64_t d = c.d_model, hd = c.head_dim(), kv = c.kv_dim();
  auto attention = [&] {
    AttentionWeights a;
    a.wq = linear(d, c.num_heads * hd);
    a.wk = linear(d, kv);
    a.wv = linear(d, kv);
    a.wo = linear(c.num_heads * hd, d);
    a.q_norm = vec(hd);
    a.k_norm = vec(hd);
    return a;
  };
  auto feed_forward = [&]() -> std::optional<FeedForward> {
    if (c.no_feedforward) return std::nullopt;
    FeedForward f;
    f.gate_proj = linear(d, c.ffn_dim);
    f.up_proj = linear(d, c.ffn_dim);
    f.down_proj = linear(c.ffn_dim, d);
    f.activation = c.activation;
    return f;
  };
  std::vector<EncoderLayer> enc(c.num_encoder_layers);
  for (EncoderLayer& l : enc) {
    l.self_attn = attention();
    l.norm = vec(d);
    l.ffn = feed_forward();
    if (l.ffn) l.ffn_norm = vec(d);
  }
  std::vector<DecoderLayer> dec(c.num_decoder_layers);
  for (DecoderLayer& l : dec) {
    l.self_attn = attention();
    l.self_attn_norm = vec(d);
    l.cross_attn = attention();
    l.cross_attn_norm = vec(d);
    l.ffn = feed_forward();
    if (l.ffn) l.ffn_norm = vec(d);
  }
  slot = std::make_unique<Built>();
  Built& b = *slot;
  auto bytes = [](const QuantLinear& w) { return static_cast<double>(w.data.size() + 4 * w.scales.size()); };
  auto macs = [](const QuantLinear& w) { return 2.0 * static_cast<double>(w.byte_rows() * w.out_feat); };
  const double heads = static_cast<double>(c.num_heads), n = kPrompt;
  for (const DecoderLayer& l : dec) {
    for (const QuantLinear* w : {&l.self_attn.wq, &l.self_attn.wk, &l.self_attn.wv, &l.self_attn.wo,
                                 &l.cross_attn.wq, &l.cross_attn.wo}) {
      b.step.bytes += bytes(*w);
      b.step.macs += macs(*w);
    }
    if (l.ffn) {
      for (const QuantLinear* w : {&l.ffn->gate_proj, &l.ffn->up_proj, &l.ffn->down_proj}) {
        b.step.bytes += bytes(*w);
        b.step.macs += macs(*w);
      }
    }
    const double positions = static_cast<double>(kStepPosition + 1) + n;
    b.step.bytes += 2.0 * 4.0 * static_cast<double>(kv) * positions;                // keys and values read
    b.step.other_flops += 2.0 * 2.0 * heads * static_cast<double>(hd) * positions;  // scores + weighted sums
  }
  b.step.other_flops += 2.0 * static_cast<double>(c.vocab_size * d);
  for (const EncoderLayer& l : enc) {
    for (const QuantLinear* w : {&l.self_attn.wq, &l.self_attn.wk, &l.self_attn.wv, &l.self_attn.wo}) {
      b.encode.macs += n * macs(*w);
    }
    if (l.ffn) {
      for (const QuantLinear* w : {&l.ffn->gate_proj, &l.ffn->up_proj, &l.ffn->down_proj}) {
        b.encode.macs += n * macs(*w);
      }
    }
    b.encode.other_flops += 2.0 * 2.0 * heads * static_cast<double>(hd) * n * n;
  }
  for (const DecoderLayer& l : dec) b.encode.macs += n * (macs(l.cross_attn.wk) + macs(l.cross_attn.wv));
  // The embedding as a file storing BF16 gives it (trained models ship it in
  // 16 bits): floats with their low 16 bits clear, held in bfloat16 panels.
  Tensor embedding = vec(c.vocab_size * d);
  for (float& v : embedding) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits &= 0xFFFF0000u;
    std::memcpy(&v, &bits, sizeof bits);
  }
  b.model = std::make_unique<Model>(Model::create(c, std::move(embedding), std::move(enc), std::move(dec),
                                                  vec(d), vec(d)));
  // The embedding as the model holds it.
  b.step.bytes += static_cast<double>(b.model->embedding.element_bytes()) * static_cast<double>(c.vocab_size * d);
  return b;
}

void set_counters(benchmark::State& state, const Work& w, bool with_bytes) {
  const double iters = static_cast<double>(state.iterations());
  state.counters["macs"] = w.macs;
  state.counters["other_flops"] = w.other_flops;
  state.counters["flops"] = w.flops();
  state.counters["FLOP/s"] = benchmark::Counter(w.flops() * iters, benchmark::Counter::kIsRate);
  if (with_bytes) {
    state.counters["bytes"] = w.bytes;
    state.counters["B/s"] = benchmark::Counter(w.bytes * iters, benchmark::Counter::kIsRate);
  }
}

std::vector<std::uint32_t> prompt_ids() {
  std::vector<std::uint32_t> ids(kPrompt);
  for (std::uint64_t i = 0; i < kPrompt; ++i) ids[i] = static_cast<std::uint32_t>((i * 37 + 11) % 8192);
  return ids;
}

void bench_step(benchmark::State& state, Isa isa, bool ffn) {
  if (!set_kernel_isa(isa)) {
    state.SkipWithError("path not available on this CPU");
    return;
  }
  const Built& b = built(ffn);
  const Model& model = *b.model;
  const std::vector<std::uint32_t> ids = prompt_ids();
  std::vector<KvCache> cross = new_cross_caches(model, kPrompt);
  std::vector<KvCache> self = new_self_caches(model);
  encode(model, ids.data(), kPrompt, cross);
  std::vector<float> logits(model.config().vocab_size);
  DecodeWorkspace ws = DecodeWorkspace::create(model, kPrompt);
  for (std::uint64_t s = 0; s < kStepPosition; ++s) decode_step(model, 7, cross, self, logits.data(), ws);
  for (auto _ : state) {
    for (KvCache& c : self) c.len = kStepPosition;  // every step at the same position
    decode_step(model, 7, cross, self, logits.data(), ws);
    benchmark::DoNotOptimize(logits.data());
  }
  set_counters(state, b.step, true);
}

void bench_encode(benchmark::State& state, Isa isa, bool ffn) {
  if (!set_kernel_isa(isa)) {
    state.SkipWithError("path not available on this CPU");
    return;
  }
  const Built& b = built(ffn);
  const Model& model = *b.model;
  const std::vector<std::uint32_t> ids = prompt_ids();
  std::vector<KvCache> cross = new_cross_caches(model, kPrompt);
  for (auto _ : state) {
    Tensor x = encode(model, ids.data(), kPrompt, cross);
    benchmark::DoNotOptimize(x.data());
  }
  set_counters(state, b.encode, false);
}

bool register_all() {
  for (bool ffn : {false, true}) {
    for (Isa isa : {Isa::Scalar, Isa::Avx2, Isa::Avx512}) {
      const std::string tail = std::string(ffn ? "ffn2048/" : "noffn/") + isa_name(isa);
      benchmark::RegisterBenchmark(("decode_step/" + tail).c_str(), bench_step, isa, ffn)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("encode/n:200/" + tail).c_str(), bench_encode, isa, ffn)
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}

const bool kRegistered = register_all();

}  // namespace
}  // namespace tarvix
