// Caches (append, full and empty capacity), the guarded softmax of attend(),
// grouped-head mapping and the decoder and cross attention steps.
#include "core/attn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/layers.h"

namespace tarvix {
namespace {

// Values are uniform in [-1, 1) and drawn from the shared generator, so the order of calls fixes
// every value a test sees for a given seed.
std::vector<float> random_vector(std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Weights are drawn as in*out random values, so the size order matters both to the draw count and
// to the shape handed to quantize.
QuantLinear random_linear(std::uint64_t in, std::uint64_t out, std::mt19937& rng) {
  const std::vector<float> w = random_vector(in * out, rng);
  return quantize(w.data(), in, out);
}

// Draws happen in the fixed order wq, wk, wv, wo, q_norm, k_norm; reordering them would change
// every later value for the same seed.
AttentionWeights random_attention(std::uint64_t d_model, const AttnShape& shape, std::mt19937& rng) {
  AttentionWeights w;
  w.wq = random_linear(d_model, shape.q_dim(), rng);
  w.wk = random_linear(d_model, shape.kv_dim(), rng);
  w.wv = random_linear(d_model, shape.kv_dim(), rng);
  w.wo = random_linear(shape.q_dim(), d_model, rng);
  w.q_norm = random_vector(shape.head_dim, rng);
  w.k_norm = random_vector(shape.head_dim, rng);
  return w;
}

// Byte comparison is stricter than ==: -0.0f and 0.0f differ, and NaNs with the same bits compare
// equal, so results must match bit for bit.
bool same_bits(const float* a, const float* b, std::size_t n) {
  return std::memcmp(a, b, n * sizeof(float)) == 0;
}

// Capacity 2, two kv heads of width 3 give two rows of 6 floats each in k and v, all zero before
// any append.
TEST(KvCache, AppendFillsRowsThenIgnoresAFullCache) {
  KvCache c = KvCache::create(2, 2, 3);  // kv_dim 6
  EXPECT_EQ(c.kv_dim(), 6u);
  EXPECT_EQ(c.len, 0u);
  ASSERT_EQ(c.k.size(), 12u);
  ASSERT_EQ(c.v.size(), 12u);
  for (float x : c.k) EXPECT_EQ(x, 0.0f);
  for (float x : c.v) EXPECT_EQ(x, 0.0f);

  const float k0[] = {1, 2, 3, 4, 5, 6}, v0[] = {-1, -2, -3, -4, -5, -6};
  const float k1[] = {7, 8, 9, 10, 11, 12}, v1[] = {-7, -8, -9, -10, -11, -12};
  c.append(k0, v0);
  c.append(k1, v1);
  EXPECT_EQ(c.len, 2u);
  EXPECT_TRUE(same_bits(c.k.data(), k0, 6));
  EXPECT_TRUE(same_bits(c.k.data() + 6, k1, 6));
  EXPECT_TRUE(same_bits(c.v.data() + 6, v1, 6));

  // The third append swaps keys and values into a cache that is already full; length and both
  // buffers must stay exactly as they were.
  const Tensor k_before = c.k, v_before = c.v;
  c.append(v0, k0);
  EXPECT_EQ(c.len, 2u);
  EXPECT_EQ(c.k, k_before);
  EXPECT_EQ(c.v, v_before);

  // reset only rewinds the length; capacity, and therefore the storage, is kept.
  c.reset();
  EXPECT_EQ(c.len, 0u);
  EXPECT_EQ(c.capacity, 2u);

  // With capacity 0 the buffers are empty and append must do nothing rather than write.
  KvCache empty = KvCache::create(0, 2, 3);
  empty.append(k0, v0);
  EXPECT_EQ(empty.len, 0u);
  EXPECT_TRUE(empty.k.empty());
}

TEST(Attend, SoftmaxOverTwoPositions) {
  // head_dim 4 (scale 0.5), one kv head.
  const float q[] = {1.0f, 0.0f, 2.0f, 0.0f};
  const float keys[] = {1.0f, 1.0f, 1.0f, 1.0f,    // q.k = 3
                        0.0f, 0.0f, -1.0f, 5.0f};  // q.k = -2
  const float values[] = {1.0f, 2.0f, 3.0f, 4.0f, 10.0f, 20.0f, 30.0f, 40.0f};
  float scores[2];
  float out[4] = {7, 7, 7, 7};
  attend(q, keys, values, 2, 4, 0, 4, scores, out);
  // Worked numbers: q.k of 3 and -2 scaled by 0.5 give 1.5 and -1; after subtracting the maximum,
  // e0 = 1 and e1 = exp(-2.5), about 0.082, so almost all of the weight goes to the first
  // position.
  const float s0 = 0.5f * 3.0f, s1 = 0.5f * -2.0f;
  const float e0 = expf(s0 - s0), e1 = expf(s1 - s0);
  const float inv = 1.0f / (e0 + e1);
  const float w0 = e0 * inv, w1 = e1 * inv;
  for (int i = 0; i < 4; ++i) {
    // The expectation repeats the same float operations in the same order, accumulating from 0.0
    // left to right, so exact equality holds only if attend adds the terms in that order.
    EXPECT_EQ(out[i], (0.0f + w0 * values[i]) + w1 * values[4 + i]) << i;
  }
}

TEST(Attend, AllMinusInfinityGivesUniformWeights) {
  const float inf = std::numeric_limits<float>::infinity();
  // An infinite query times negative key entries makes every score -inf; the guarded softmax then
  // gives each of the three positions the weight 1/3 instead of NaN.
  const float q[] = {inf, 0.0f};
  const float keys[] = {-1.0f, 0.0f, -2.0f, 0.0f, -3.0f, 0.0f};
  const float values[] = {3.0f, 6.0f, 6.0f, 12.0f, 9.0f, 3.0f};
  float scores[3];
  float out[2];
  attend(q, keys, values, 3, 2, 0, 2, scores, out);
  const float w = 1.0f / 3.0f;
  EXPECT_EQ(out[0], ((0.0f + w * 3.0f) + w * 6.0f) + w * 9.0f);
  EXPECT_EQ(out[1], ((0.0f + w * 6.0f) + w * 12.0f) + w * 3.0f);
  // Worked numbers: (3 + 6 + 9) / 3 = 6, and (6 + 12 + 3) / 3 = 7 for the second element.
  EXPECT_NEAR(out[0], 6.0f, 1e-5);
}

TEST(Attend, NoPositionsGivesZeros) {
  const float q[] = {1.0f, 2.0f};
  float out[2] = {5.0f, 5.0f};
  // With zero positions the key, value and score pointers may be null, and the output must be
  // overwritten with zeros, not left at 5.
  attend(q, nullptr, nullptr, 0, 2, 0, 2, nullptr, out);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
}

// 8 query heads over 4 kv heads, head_dim 1: with one cached position every
// head copies the value of its kv head, so the output names the mapping.
TEST(CrossAttention, GroupedHeadsShareConsecutiveKvHeads) {
  const AttnShape shape{8, 4, 1};
  AttentionWeights w;
  const std::vector<float> zeros(8 * 8, 0.0f);
  w.wq = quantize(zeros.data(), 8, 8);
  w.wk = quantize(zeros.data(), 8, 4);
  w.wv = quantize(zeros.data(), 8, 4);
  std::vector<float> identity(8 * 8, 0.0f);
  for (int i = 0; i < 8; ++i) identity[i * 8 + i] = 7.0f;  // scale 1: exact
  w.wo = quantize(identity.data(), 8, 8);
  KvCache cache = KvCache::create(1, 4, 1);
  // The lone cached row has a zero key, so its only score gets weight 1 and each query head copies
  // the value of its kv head; wq, wk and wv are zero, so the output comes only from the cache and
  // wo.
  const float k_row[] = {0, 0, 0, 0}, v_row[] = {10, 11, 12, 13};
  cache.append(k_row, v_row);
  const std::vector<float> h(8, 1.0f);
  float out[8];
  AttnScratch scratch;
  cross_attention(w, shape, h.data(), cache, out, scratch);
  const float want[] = {70, 70, 77, 77, 84, 84, 91, 91};  // 7 * value of head h / 2
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], want[i]) << "head " << i;
}

TEST(CrossAttention, EmptyCacheYieldsZeros) {
  std::mt19937 rng(5);
  const AttnShape shape{2, 1, 4};
  const AttentionWeights w = random_attention(8, shape, rng);
  const KvCache cache = KvCache::create(0, 1, 4);
  const std::vector<float> h = random_vector(8, rng);
  // The output is preset to 1.0 so the test shows that the call writes zeros over it when the
  // cache holds nothing.
  std::vector<float> out(8, 1.0f);
  AttnScratch scratch;
  cross_attention(w, shape, h.data(), cache, out.data(), scratch);
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

// The fixture sets d_model 16, four query heads over two kv heads and head width 4, and uses the
// same values in the rope config, so 16 / 4 gives the same head width there.
class DecoderStep : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(9);
    w = random_attention(d_model, shape, rng);
    // Three input rows h[0..2] follow the weights from the same generator; tests use them as
    // successive tokens or as encoder rows.
    for (int i = 0; i < 3; ++i) h.push_back(random_vector(d_model, rng));
    ModelConfig c;
    c.d_model = 16;
    c.num_heads = 4;
    c.num_kv_heads = 2;
    c.max_enc_len = 8;
    c.max_dec_len = 8;
    rope = RopeTable::create(c);
  }

  // v = wv h, joined as the query heads see it: head q gets kv head q / 2.
  std::vector<float> joined_values(const std::vector<float>& x) const {
    std::vector<float> v(shape.kv_dim());
    matvec(w.wv, x.data(), v.data());
    std::vector<float> joined(shape.q_dim());
    for (std::uint64_t q = 0; q < shape.n_heads; ++q) {
      for (std::uint64_t i = 0; i < shape.head_dim; ++i) {
        // Worked mapping: query head 3 reads kv head 3 / 2 = 1, that is elements 4..7 of v.
        joined[q * shape.head_dim + i] = v[(q / 2) * shape.head_dim + i];
      }
    }
    return joined;
  }

  const std::uint64_t d_model = 16;
  const AttnShape shape{4, 2, 4};
  AttnScratch scratch;
  AttentionWeights w;
  std::vector<std::vector<float>> h;
  RopeTable rope;
};

TEST_F(DecoderStep, FirstStepAttendsOnlyToItself) {
  KvCache cache = KvCache::create(4, 2, 4);
  std::vector<float> out(d_model);
  decoder_self_attention(w, shape, h[0].data(), cache, rope, out.data(), scratch);
  // A single call appends exactly one row, and with one stored position the softmax weight is 1,
  // so the output is wo of the joined value.
  EXPECT_EQ(cache.len, 1u);
  std::vector<float> want(d_model);
  matvec(w.wo, joined_values(h[0]).data(), want.data());
  EXPECT_TRUE(same_bits(out.data(), want.data(), d_model));

  // The cached key is normed and (at position 0) unrotated; the value is raw.
  std::vector<float> k(shape.kv_dim());
  matvec(w.wk, h[0].data(), k.data());
  // The norm is applied to each kv head's 4-element slice separately, using the same k_norm
  // weights for both slices.
  for (std::uint64_t g = 0; g < 2; ++g) rms_norm(k.data() + g * 4, 4, w.k_norm);
  EXPECT_TRUE(same_bits(cache.k.data(), k.data(), shape.kv_dim()));
  std::vector<float> v(shape.kv_dim());
  matvec(w.wv, h[0].data(), v.data());
  EXPECT_TRUE(same_bits(cache.v.data(), v.data(), shape.kv_dim()));
}

TEST_F(DecoderStep, SecondStepRotatesAtPositionOne) {
  KvCache cache = KvCache::create(4, 2, 4);
  std::vector<float> out(d_model);
  decoder_self_attention(w, shape, h[0].data(), cache, rope, out.data(), scratch);
  decoder_self_attention(w, shape, h[1].data(), cache, rope, out.data(), scratch);
  EXPECT_EQ(cache.len, 2u);
  std::vector<float> k(shape.kv_dim());
  matvec(w.wk, h[1].data(), k.data());
  for (std::uint64_t g = 0; g < 2; ++g) rms_norm(k.data() + g * 4, 4, w.k_norm);
  apply_rope(rope, k.data(), 1, 2, 4, 1);
  // The second key lands one row in, at offset kv_dim, after the per-head norm and the rotation
  // for position 1.
  EXPECT_TRUE(same_bits(cache.k.data() + shape.kv_dim(), k.data(), shape.kv_dim()));
}

TEST_F(DecoderStep, FullCacheKeepsItsRowsAndStillAttends) {
  KvCache cache = KvCache::create(1, 2, 4);
  std::vector<float> first(d_model), second(d_model);
  decoder_self_attention(w, shape, h[0].data(), cache, rope, first.data(), scratch);
  const Tensor k_before = cache.k, v_before = cache.v;
  decoder_self_attention(w, shape, h[1].data(), cache, rope, second.data(), scratch);
  // With capacity 1 the second token cannot be stored, but its query still attends to the first
  // row, which gets weight 1.
  EXPECT_EQ(cache.len, 1u);
  EXPECT_EQ(cache.k, k_before);
  EXPECT_EQ(cache.v, v_before);
  // One stored position: the output is wo applied to the first token's value.
  EXPECT_TRUE(same_bits(second.data(), first.data(), d_model));
}

TEST_F(DecoderStep, FillCrossCacheNormsKeysAndKeepsValuesUnrotated) {
  const std::uint64_t n = 3;
  std::vector<float> e;
  // The three fixture rows are joined into one n * d_model buffer, in the layout the encoder
  // output has.
  for (const auto& row : h) e.insert(e.end(), row.begin(), row.end());
  KvCache cache = KvCache::create(n, 2, 4);
  cache.len = 2;  // stale length from an earlier use is reset
  fill_cross_cache(w, shape, e.data(), n, cache);
  EXPECT_EQ(cache.len, n);
  for (std::uint64_t r = 0; r < n; ++r) {
    std::vector<float> k(shape.kv_dim()), v(shape.kv_dim());
    matvec(w.wk, h[r].data(), k.data());
    matvec(w.wv, h[r].data(), v.data());
    for (std::uint64_t g = 0; g < 2; ++g) rms_norm(k.data() + g * 4, 4, w.k_norm);
    // Row r sits at offset r * 8 because kv_dim is 2 heads * 4; keys are normed but not rotated,
    // and values are the raw projection.
    EXPECT_TRUE(same_bits(cache.k.data() + r * 8, k.data(), 8)) << r;
    EXPECT_TRUE(same_bits(cache.v.data() + r * 8, v.data(), 8)) << r;
  }
  // A cache smaller than the encoder output keeps the first rows only.
  KvCache small = KvCache::create(2, 2, 4);
  fill_cross_cache(w, shape, e.data(), n, small);
  EXPECT_EQ(small.len, 2u);
  // 16 floats are the two kept rows of 8, which must equal the first two rows of the full fill.
  EXPECT_TRUE(same_bits(small.k.data(), cache.k.data(), 16));
}

TEST_F(DecoderStep, EncoderSelfAttentionOfOneTokenIsWoOfItsValue) {
  std::vector<float> out(d_model);
  // A single encoder token attends only to itself with weight 1, so the result matches the first
  // decoder step.
  encoder_self_attention(w, shape, h[0].data(), 1, rope, out.data(), scratch);
  std::vector<float> want(d_model);
  matvec(w.wo, joined_values(h[0]).data(), want.data());
  EXPECT_TRUE(same_bits(out.data(), want.data(), d_model));
}

}  // namespace
}  // namespace tarvix
