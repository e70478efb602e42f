// The vector attention path against attend(), bit for bit: keys read
// transposed (as caches and the encoder hold them), position counts around
// the vector and block widths, head widths with tails, grouped heads, and
// scores that are all -inf, NaN or overflow. Also whole attentions with the
// path forced, against the scalar run of the same call.
#include "core/attn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/kernels.h"
#include "isa_test_util.h"

namespace tarvix {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

std::vector<float> random_values(std::size_t n, std::mt19937& rng, float sigma, bool specials) {
  const float pool[] = {-0.0f, kInf, -kInf, kNan, 1e-41f, 3e38f, -3e38f};
  std::normal_distribution<float> dist(0.0f, sigma);
  std::vector<float> v(n);
  for (float& x : v) x = specials && rng() % 11 == 0 ? pool[rng() % 7] : dist(rng);
  return v;
}

using AttnSimd = IsaTest;

TEST_P(AttnSimd, TransposedAttendMatchesAttend) {
  std::mt19937 rng(29);
  struct Case {
    std::uint64_t head_dim, n_kv_heads, m, capacity;
  };
  // m around 8, 16, 32 and 64 (vector and block widths); head_dim with tails
  // below and above 8 and 16; capacity > m as in a self cache mid-request.
  const Case cases[] = {{1, 1, 1, 1},   {3, 2, 5, 9},    {8, 1, 8, 8},    {16, 2, 16, 16},
                        {7, 3, 17, 40}, {64, 4, 1, 512}, {64, 4, 33, 64}, {64, 4, 65, 65},
                        {40, 1, 63, 70}, {17, 2, 129, 129}, {64, 2, 300, 311}, {24, 1, 0, 4}};
  for (const Case& c : cases) {
    for (int kind = 0; kind < 3; ++kind) {
      // 0: ordinary scores, 1: special values, 2: huge keys (scores of +-inf).
      const std::uint64_t kv_dim = c.n_kv_heads * c.head_dim;
      std::vector<float> keys = random_values(c.capacity * kv_dim, rng, kind == 2 ? 1e30f : 1.0f, kind == 1);
      const std::vector<float> values = random_values(c.capacity * kv_dim, rng, 1.0f, kind == 1);
      const std::vector<float> q = random_values(c.head_dim, rng, kind == 2 ? 1e30f : 1.0f, kind == 1);
      std::vector<float> kt(c.capacity * kv_dim);
      for (std::uint64_t p = 0; p < c.capacity; ++p) {
        for (std::uint64_t e = 0; e < kv_dim; ++e) kt[e * c.capacity + p] = keys[p * kv_dim + e];
      }
      for (std::uint64_t g = 0; g < c.n_kv_heads; ++g) {
        std::vector<float> s_want(c.m + 1), s_got(c.m + 1);
        std::vector<float> want(c.head_dim, 5.0f), got(c.head_dim + 1, kNan);
        got[c.head_dim] = 9.0f;
        attend(q.data(), keys.data(), values.data(), c.m, kv_dim, g, c.head_dim, s_want.data(), want.data());
        attend_transposed(q.data(), kt.data(), c.capacity, values.data(), c.m, kv_dim, g, c.head_dim,
                          s_got.data(), got.data());
        EXPECT_TRUE(same_bits(want.data(), got.data(), c.head_dim))
            << "head_dim " << c.head_dim << " m " << c.m << " g " << g << " kind " << kind;
        EXPECT_EQ(got[c.head_dim], 9.0f) << "wrote past head_dim";
      }
    }
  }
}

// The three attentions on the selected path against the same calls on the
// scalar path, with caches grown step by step.
TEST_P(AttnSimd, AttentionsMatchTheScalarPath) {
  std::mt19937 rng(41);
  const AttnShape shape{4, 2, 24};  // q_dim 96, kv_dim 48
  const std::uint64_t d = 40;
  auto linear = [&](std::uint64_t in, std::uint64_t out) {
    const std::vector<float> w = random_values(in * out, rng, 0.3f, false);
    return quantize(w.data(), in, out);
  };
  AttentionWeights w;
  w.wq = linear(d, shape.q_dim());
  w.wk = linear(d, shape.kv_dim());
  w.wv = linear(d, shape.kv_dim());
  w.wo = linear(shape.q_dim(), d);
  w.q_norm = random_values(shape.head_dim, rng, 0.5f, false);
  w.k_norm = random_values(shape.head_dim, rng, 0.5f, false);
  ModelConfig config;
  config.d_model = 96;
  config.num_heads = 4;
  config.max_enc_len = 40;
  config.max_dec_len = 20;
  const RopeTable rope = RopeTable::create(config);

  const Isa path = GetParam();
  struct Run {
    std::vector<float> enc, steps;
  };
  auto run = [&](Isa isa) {
    set_kernel_isa(isa);
    std::mt19937 local(5);
    const std::uint64_t n = 37;
    const std::vector<float> h = random_values(n * d, local, 1.0f, false);
    Run r;
    r.enc.resize(n * d);
    AttnScratch enc_scratch;
    encoder_self_attention(w, shape, h.data(), n, rope, r.enc.data(), enc_scratch);
    KvCache cross = KvCache::create(n, shape.n_kv_heads, shape.head_dim);
    fill_cross_cache(w, shape, h.data(), n, cross);
    KvCache self = KvCache::create(20, shape.n_kv_heads, shape.head_dim);
    AttnScratch scratch = AttnScratch::create(shape, 1, n);
    std::vector<float> out(d);
    for (int step = 0; step < 20; ++step) {
      const std::vector<float> x = random_values(d, local, 1.0f, false);
      decoder_self_attention(w, shape, x.data(), self, rope, out.data(), scratch);
      r.steps.insert(r.steps.end(), out.begin(), out.end());
      cross_attention(w, shape, x.data(), cross, out.data(), scratch);
      r.steps.insert(r.steps.end(), out.begin(), out.end());
    }
    return r;
  };
  const Run want = run(Isa::Scalar);
  const Run got = run(path);
  ASSERT_EQ(want.enc.size(), got.enc.size());
  ASSERT_EQ(want.steps.size(), got.steps.size());
  EXPECT_TRUE(same_bits(want.enc.data(), got.enc.data(), want.enc.size()));
  EXPECT_TRUE(same_bits(want.steps.data(), got.steps.data(), want.steps.size()));
}

// The encoder attends several query rows at once on the vector paths: row
// counts around the block of 4, head widths needing one to five vectors and
// masked tails, grouped and ungrouped heads; with huge norm weights and
// special inputs, scores that are NaN, +-inf or all -inf in a row.
TEST_P(AttnSimd, EncoderRowBlocksMatchTheScalarPath) {
  const struct {
    AttnShape shape;
    std::uint64_t n;
    bool extreme;
  } cases[] = {{{8, 4, 64}, 9, false}, {{2, 1, 40}, 6, false}, {{4, 4, 17}, 3, false}, {{1, 1, 80}, 5, false},
               {{2, 2, 8}, 4, false},  {{3, 1, 33}, 1, false}, {{2, 1, 16}, 8, true},  {{4, 2, 24}, 13, true}};
  for (const auto& c : cases) {
    std::mt19937 rng(static_cast<unsigned>(c.n * 131 + c.shape.head_dim));
    const std::uint64_t d = 24;
    auto linear = [&](std::uint64_t in, std::uint64_t out) {
      const std::vector<float> w = random_values(in * out, rng, 0.3f, false);
      return quantize(w.data(), in, out);
    };
    AttentionWeights w;
    w.wq = linear(d, c.shape.q_dim());
    w.wk = linear(d, c.shape.kv_dim());
    w.wv = linear(d, c.shape.kv_dim());
    w.wo = linear(c.shape.q_dim(), d);
    w.q_norm = random_values(c.shape.head_dim, rng, c.extreme ? 1e20f : 0.5f, false);
    w.k_norm = random_values(c.shape.head_dim, rng, c.extreme ? 1e20f : 0.5f, false);
    ModelConfig config;
    config.d_model = c.shape.q_dim();
    config.num_heads = c.shape.n_heads;
    config.max_enc_len = 16;
    const RopeTable rope = RopeTable::create(config);
    const std::vector<float> h = random_values(c.n * d, rng, 1.0f, c.extreme);
    std::vector<float> want(c.n * d), got(c.n * d);
    const Isa path = GetParam();
    AttnScratch want_scratch, got_scratch;
    set_kernel_isa(Isa::Scalar);
    encoder_self_attention(w, c.shape, h.data(), c.n, rope, want.data(), want_scratch);
    set_kernel_isa(path);
    encoder_self_attention(w, c.shape, h.data(), c.n, rope, got.data(), got_scratch);
    EXPECT_TRUE(same_bits(want, got)) << "heads " << c.shape.n_heads << "/" << c.shape.n_kv_heads << " head_dim "
                                      << c.shape.head_dim << " n " << c.n;
  }
}

TEST(KvCache, TransposedKeysFollowEveryAppend) {
  KvCache c = KvCache::create(3, 2, 2);  // kv_dim 4
  const float k0[] = {1, 2, 3, 4}, k1[] = {5, 6, 7, 8}, v[] = {0, 0, 0, 0};
  c.append(k0, v);
  c.append(k1, v);
  // kt[e * capacity + p]
  const std::vector<float> want = {1, 5, 0, 2, 6, 0, 3, 7, 0, 4, 8, 0};
  EXPECT_EQ(c.kt, want);
  c.append(k0, v);
  c.append(k1, v);  // full: ignored
  EXPECT_EQ(c.kt[2], 1.0f);
  EXPECT_EQ(c.kt[11], 4.0f);
}

INSTANTIATE_TEST_SUITE_P(Paths, AttnSimd, ::testing::Values(Isa::Scalar, Isa::Avx2, Isa::Avx512),
                         [](const auto& info) { return std::string(isa_name(info.param)); });

}  // namespace
}  // namespace tarvix
