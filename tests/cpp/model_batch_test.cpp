// The encoder's feed-forward step runs its projections over blocks of token
// rows; every row must come out exactly as the row-by-row definition gives it
// (copy, norm, feed_forward, gated residual), for prompt lengths around the
// block size and on every vector path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/kernels.h"
#include "core/model.h"

namespace tarvix {
namespace {

Tensor random_vector(std::size_t n, std::mt19937& rng, float scale) {
  std::uniform_real_distribution<float> dist(-scale, scale);
  Tensor v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

QuantLinear random_linear(std::uint64_t in, std::uint64_t out, std::mt19937& rng) {
  const Tensor w = random_vector(in * out, rng, 0.5f);
  return quantize(w.data(), in, out);
}

// One encoder layer whose attention branch is switched off by a gate of
// -inf (weight exactly 0), so the layer is the feed-forward step alone.
Model ffn_only_model(Activation kind, std::mt19937& rng) {
  ModelConfig c;
  c.d_model = 24;
  c.num_heads = 3;
  c.num_kv_heads = 1;
  c.num_encoder_layers = 1;
  c.num_decoder_layers = 0;
  c.vocab_size = 50;
  c.max_enc_len = 200;
  c.ffn_dim = 40;
  c.no_feedforward = false;
  c.activation = kind;
  EncoderLayer l;
  l.self_attn.wq = random_linear(24, 24, rng);
  l.self_attn.wk = random_linear(24, 8, rng);
  l.self_attn.wv = random_linear(24, 8, rng);
  l.self_attn.wo = random_linear(24, 24, rng);
  l.self_attn.q_norm = random_vector(8, rng, 0.5f);
  l.self_attn.k_norm = random_vector(8, rng, 0.5f);
  l.norm = random_vector(24, rng, 0.5f);
  l.self_attn_gate = -INFINITY;
  FeedForward f;
  f.gate_proj = random_linear(24, 40, rng);
  f.up_proj = random_linear(24, 40, rng);
  f.down_proj = random_linear(40, 24, rng);
  f.activation = kind;
  l.ffn = f;
  l.ffn_norm = random_vector(24, rng, 0.5f);
  l.ffn_gate = 0.3f;
  std::vector<EncoderLayer> enc;
  enc.push_back(std::move(l));
  return Model::create(c, random_vector(50 * 24, rng, 1.0f), std::move(enc), {}, random_vector(24, rng, 0.5f),
                       random_vector(24, rng, 0.5f));
}

// The definition, one row at a time.
Tensor row_by_row(const Model& m, const std::vector<std::uint32_t>& ids) {
  const std::uint64_t d = m.config().d_model;
  const EncoderLayer& l = m.encoder_layers[0];
  Tensor x(ids.size() * d), h(d), f(d), scratch;
  for (std::size_t t = 0; t < ids.size(); ++t) {
    float* row = x.data() + t * d;
    for (std::uint64_t i = 0; i < d; ++i) row[i] = m.embedding[ids[t] * d + i] * m.embed_scale();
    std::memcpy(h.data(), row, d * sizeof(float));
    rms_norm(h.data(), d, l.ffn_norm);
    feed_forward(*l.ffn, h.data(), f.data(), scratch);
    gated_residual(row, l.ffn_gate, f.data(), d);
    rms_norm(row, d, m.encoder_final_norm);
  }
  return x;
}

TEST(EncoderFeedForward, BlocksOfRowsMatchTheRowByRowDefinition) {
  const Isa saved = kernel_isa();
  std::mt19937 rng(12);
  for (Activation kind : {Activation::Relu, Activation::SwiGlu, Activation::GeGlu}) {
    const Model m = ffn_only_model(kind, rng);
    for (std::uint64_t n : {1, 2, 63, 64, 65, 130, 200}) {
      std::vector<std::uint32_t> ids(n);
      for (auto& id : ids) id = rng() % 50;
      const Tensor want = row_by_row(m, ids);
      for (Isa isa : {Isa::Scalar, Isa::Avx2, Isa::Avx512}) {
        if (!set_kernel_isa(isa)) continue;
        std::vector<KvCache> none;
        const Tensor got = encode(m, ids.data(), n, none);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0)
            << isa_name(isa) << " n=" << n << " activation " << static_cast<int>(kind);
      }
    }
  }
  set_kernel_isa(saved);
}

}  // namespace
}  // namespace tarvix
