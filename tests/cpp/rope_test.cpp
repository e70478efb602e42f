// Rotary table values and the split-half rotation: position 0 is the
// identity, pair 0 turns by pos radians, odd widths keep their last element,
// and positions beyond the table are left alone.
#include "core/rope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace tarvix {
namespace {

// A fixed seed gives each test the same inputs in [-2, 2) on every run.
std::vector<float> random_vector(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

TEST(RopeTable, DefaultShapeAndAngles) {
  const ModelConfig c;
  // The default config gives 1024 rows of 32 pairs, which means a head size of 64.
  const RopeTable t = RopeTable::create(c);
  EXPECT_EQ(t.max_pos, 1024u);
  EXPECT_EQ(t.half, 32u);
  ASSERT_EQ(t.cos.size(), 1024u * 32u);
  ASSERT_EQ(t.sin.size(), 1024u * 32u);
  // The last pair, i = 31, has exponent 2 · 31 / 64 = 62 / 64 with base 10000.
  const float slowest = powf(10000.0f, 62.0f / 64.0f);
  for (std::uint64_t pos : {0u, 1u, 2u, 100u, 1023u}) {
    SCOPED_TRACE(pos);
    const float p = static_cast<float>(pos);
    // Exact equality requires the table to apply cosf and sinf to the same float angle, pos /
    // 10000^(2i / d).
    EXPECT_EQ(t.cos[pos * 32], cosf(p));  // pair 0 turns by exactly pos radians
    EXPECT_EQ(t.sin[pos * 32], sinf(p));
    EXPECT_EQ(t.cos[pos * 32 + 31], cosf(p / slowest));
    EXPECT_EQ(t.sin[pos * 32 + 31], sinf(p / slowest));
  }
}

TEST(RopeTable, RowsFollowTheLongerLength) {
  ModelConfig c;
  c.max_enc_len = 3;
  c.max_dec_len = 7;
  // Rows follow the larger of the two lengths, and a zero decoder length falls back to the
  // encoder's.
  EXPECT_EQ(RopeTable::create(c).max_pos, 7u);
  c.max_dec_len = 0;
  EXPECT_EQ(RopeTable::create(c).max_pos, 3u);
}

TEST(ApplyRope, PositionZeroIsIdentity) {
  const RopeTable t = RopeTable::create(ModelConfig{});
  const std::vector<float> before = random_vector(8 * 64, 1);
  std::vector<float> x = before;
  // The arguments are 1 token, 8 heads, head size 64 and start position 0. Cosine 1 and sine 0
  // must leave every bit unchanged.
  apply_rope(t, x.data(), 1, 8, 64, 0);
  EXPECT_EQ(0, std::memcmp(x.data(), before.data(), x.size() * sizeof(float)));
}

TEST(ApplyRope, RotatesSplitHalvesPerTokenAndHead) {
  ModelConfig c;
  c.d_model = 16;
  c.num_heads = 2;
  c.num_kv_heads = 1;
  c.max_enc_len = 8;
  c.max_dec_len = 8;
  // The head size is d_model / num_heads = 16 / 2 = 8, so each head splits into 4 pairs.
  const RopeTable t = RopeTable::create(c);  // head_dim 8, half 4
  const std::vector<float> before = random_vector(3 * 2 * 8, 2);
  std::vector<float> x = before;
  apply_rope(t, x.data(), 3, 2, 8, 2);  // tokens at positions 2, 3, 4
  for (std::uint64_t tok = 0; tok < 3; ++tok) {
    const float pos = static_cast<float>(2 + tok);
    for (std::uint64_t h = 0; h < 2; ++h) {
      // x is laid out token-major, with each token's heads side by side.
      const std::uint64_t base = (tok * 2 + h) * 8;
      for (std::uint64_t i = 0; i < 4; ++i) {
        // Pair i turns by pos / 10000^(2i / 8). At i = 0 that is pos radians.
        const float angle = pos / powf(10000.0f, static_cast<float>(2 * i) / 8.0f);
        const float cs = cosf(angle), sn = sinf(angle);
        const float a = before[base + i], b = before[base + 4 + i];
        // Element i pairs with element i + half, not with its neighbour, and the turn is the usual
        // 2-D rotation.
        EXPECT_EQ(x[base + i], a * cs - b * sn);
        EXPECT_EQ(x[base + 4 + i], b * cs + a * sn);
      }
    }
  }
}

TEST(ApplyRope, OddHeadDimKeepsLastElement) {
  ModelConfig c;
  c.d_model = 96;
  c.num_heads = 32;
  c.num_kv_heads = 32;
  // A head size of 96 / 32 = 3 gives 3 / 2 = 1 pair. Start position 1 turns pair 0 by 1 radian.
  const RopeTable t = RopeTable::create(c);  // head_dim 3, half 1
  std::vector<float> x = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};  // two heads
  apply_rope(t, x.data(), 1, 2, 3, 1);
  const float cs = cosf(1.0f), sn = sinf(1.0f);
  EXPECT_EQ(x[0], 1.0f * cs - 2.0f * sn);
  EXPECT_EQ(x[1], 2.0f * cs + 1.0f * sn);
  // The third element of each head has no partner and is copied through.
  EXPECT_EQ(x[2], 3.0f);
  EXPECT_EQ(x[3], 4.0f * cs - 5.0f * sn);
  EXPECT_EQ(x[4], 5.0f * cs + 4.0f * sn);
  EXPECT_EQ(x[5], 6.0f);
}

TEST(ApplyRope, HeadDimOneHasEmptyTable) {
  ModelConfig c;
  c.d_model = 4;
  c.num_heads = 4;
  c.num_kv_heads = 4;
  // A head size of 4 / 4 = 1 gives zero pairs, so the table has no entries.
  const RopeTable t = RopeTable::create(c);
  EXPECT_EQ(t.half, 0u);
  EXPECT_TRUE(t.cos.empty());
  EXPECT_TRUE(t.sin.empty());
  std::vector<float> x = {1.0f, 2.0f, 3.0f, 4.0f};
  // Even at position 5 there is nothing to turn, and x must be unchanged.
  apply_rope(t, x.data(), 1, 4, 1, 5);
  EXPECT_EQ(x, (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
}

TEST(ApplyRope, PositionsPastTheTableStayUnrotated) {
  ModelConfig c;
  c.d_model = 4;
  c.num_heads = 1;
  c.num_kv_heads = 1;
  c.max_enc_len = 2;
  c.max_dec_len = 1;
  // The table has max(2, 1) = 2 rows.
  const RopeTable t = RopeTable::create(c);  // rows for positions 0 and 1
  const std::vector<float> before = random_vector(4 * 4, 3);
  std::vector<float> x = before;
  apply_rope(t, x.data(), 4, 1, 4, 0);
  // Position 1 turned, positions 2 and 3 untouched.
  EXPECT_NE(x[4], before[4]);
  // x[4] is the first element of token 1; tokens 2 and 3 start at offset 8.
  EXPECT_EQ(0, std::memcmp(x.data() + 8, before.data() + 8, 8 * sizeof(float)));

  // With start UINT64_MAX, start + 1 wraps to 0, which the table covers, yet no token may turn.
  // The bound check must therefore not wrap.
  for (std::uint64_t start : {std::uint64_t{2}, std::uint64_t{1000}, UINT64_MAX}) {
    SCOPED_TRACE(start);
    std::vector<float> y = before;
    apply_rope(t, y.data(), 4, 1, 4, start);
    EXPECT_EQ(0, std::memcmp(y.data(), before.data(), y.size() * sizeof(float)));
  }
}

}  // namespace
}  // namespace tarvix
