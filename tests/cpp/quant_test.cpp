// The 4-bit quantizer (scales, rounding, clamping, packing, padding) and the
// reference products, checked against hand-worked bytes and exact integer sums.
#include "core/quant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace tarvix {
namespace {

// Compares floats by bit pattern, so a -0.0 or a NaN payload differs from +0.0 where EXPECT_EQ on
// floats would call them equal.
std::uint32_t bits_of(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Signed 4-bit value of input k, output j, read straight from the layout.
int nibble_at(const QuantLinear& w, std::uint64_t k, std::uint64_t j) {
  // Byte row k / 2 holds inputs 2p and 2p + 1 for every output, with the outputs side by side. For
  // example, k = 3, j = 0 and out_feat = 1 reads byte 1. data.at throws for a row past the packed
  // ones.
  const std::uint8_t byte = w.data.at((k / 2) * w.out_feat + j);
  // Even inputs sit in the low nibble and odd inputs in the high one, so byte 0xE1 gives 1 for
  // input 0 and 0xE for input 1.
  const int nib = (k % 2 == 0) ? (byte & 0xF) : (byte >> 4);
  // Sign-extends the 4-bit two's complement value: 0xE is 14, which becomes -2, and 0x8 becomes
  // -8.
  return nib >= 8 ? nib - 16 : nib;
}

TEST(Quantize, WorkedExample) {
  // I = 4, O = 1: g = 4, P = 4, G = 1, scale 7 / 7 = 1.
  const float weights[] = {1.0f, -2.0f, 7.0f, 0.5f};
  const QuantLinear w = quantize(weights, 4, 1);
  EXPECT_EQ(w.in_feat, 4u);
  EXPECT_EQ(w.out_feat, 1u);
  EXPECT_EQ(w.groups, 1u);
  ASSERT_EQ(w.scales.size(), 1u);
  // The scale is the group's largest magnitude divided by 7. Here 7 / 7 is exactly 1, so comparing
  // the floats for equality is sound.
  EXPECT_EQ(w.scales[0], 1.0f);
  ASSERT_EQ(w.data.size(), 2u);
  EXPECT_EQ(w.data[0], 0xE1);  // input 0 -> 1, input 1 -> -2
  EXPECT_EQ(w.data[1], 0x17);  // input 2 -> 7, input 3 -> 0.5 rounds to 1
  // is_consistent only checks that data and scales are long enough for the shape; the last test
  // probes it.
  EXPECT_TRUE(w.is_consistent());
}

TEST(Quantize, RoundingAndClamping) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float v;
    float s;
    int want;
  };
  // These cases expect halves to round away from zero (2.5 to 3, -2.5 to -3) and results to clamp
  // to -8..7. NaN gives 0. 0.49999997, the largest float below 0.5, must give 0; computing floor(v
  // / s + 0.5) in float would round that sum up to 1.0. The value is divided by the scale first:
  // 3.0 / 0.5 gives 6.
  const Case cases[] = {
      {2.5f, 1.0f, 3},   {-2.5f, 1.0f, -3}, {0.5f, 1.0f, 1},   {-0.5f, 1.0f, -1},
      {0.49999997f, 1.0f, 0}, {1.4f, 1.0f, 1}, {-1.6f, 1.0f, -2}, {0.0f, 1.0f, 0},
      {-0.0f, 1.0f, 0},  {7.6f, 1.0f, 7},   {-9.0f, 1.0f, -8},  {-8.4f, 1.0f, -8},
      {100.0f, 1.0f, 7}, {inf, 1.0f, 7},    {-inf, 1.0f, -8},   {nan, 1.0f, 0},
      {inf, inf, 0},     {3.0f, 0.5f, 6},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.v << " / " << tc.s);
    // SCOPED_TRACE attaches the value and scale to any failure inside the loop.
    EXPECT_EQ(quantize_value(tc.v, tc.s), tc.want);
  }
  // Through the quantizer: with a 7 in the group the scale is exactly 1.
  const float weights[] = {7.0f, 2.5f, -2.5f, -7.0f};
  // Input 3 is -7 and must stay -7, not -8: the scale comes from the magnitude, so the range used
  // is symmetric.
  const QuantLinear w = quantize(weights, 4, 1);
  EXPECT_EQ(w.scales[0], 1.0f);
  EXPECT_EQ(nibble_at(w, 1, 0), 3);
  EXPECT_EQ(nibble_at(w, 2, 0), -3);
  EXPECT_EQ(nibble_at(w, 3, 0), -7);
}

TEST(Quantize, NanWeightIsSkippedByScaleAndPacksToZero) {
  const float weights[] = {std::nanf(""), 3.5f};
  const QuantLinear w = quantize(weights, 2, 1);
  // The NaN is left out of the maximum, so the scale is 3.5 / 7 = 0.5. Then 3.5 / 0.5 quantizes to
  // 7, and the NaN itself packs to 0.
  EXPECT_EQ(w.scales[0], 3.5f / 7.0f);
  EXPECT_EQ(nibble_at(w, 0, 0), 0);
  EXPECT_EQ(nibble_at(w, 1, 0), 7);
}

TEST(Quantize, AllZeroMatrixGivesFloorScalesAndExactZeros) {
  // 40 inputs pad to 64, which is 2 groups of 32, times 3 outputs: 6 scales.
  const std::vector<float> weights(40 * 3, 0.0f);
  const QuantLinear w = quantize(weights.data(), 40, 3);
  ASSERT_EQ(w.scales.size(), 6u);
  // With no nonzero weight the scale takes the 1e-8 floor instead of 0 / 7, so quantizing never
  // divides by zero.
  for (float s : w.scales) EXPECT_EQ(s, 1e-8f);
  for (std::uint8_t b : w.data) EXPECT_EQ(b, 0);
  std::vector<float> x(40);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = (i % 2 ? -1.0f : 1.0f) * static_cast<float>(i);
  // y starts as NaN to prove that matvec overwrites every output rather than adding into it.
  std::vector<float> y(3, std::nanf(""));
  matvec(w, x.data(), y.data());
  // x alternates sign (0, -1, 2, -3, ...), so zero weights meet negative inputs. The bit
  // comparison makes a -0.0 result fail.
  for (float v : y) EXPECT_EQ(bits_of(v), bits_of(0.0f));
}

// Integer weights in -7..7 with a 7 in every group of every output keep scale
// 1 exactly, so the product must equal the exact integer sum.
TEST(Quantize, FortyInputsPadTheSecondGroup) {
  const std::uint64_t in = 40, out = 3;
  std::vector<float> weights(in * out);
  // A fixed seed keeps the random matrix the same on every run.
  std::mt19937 rng(7);
  for (std::uint64_t k = 0; k < in; ++k) {
    for (std::uint64_t j = 0; j < out; ++j) {
      // rng() % 15 - 7 lies in -7..7, so every weight is representable at scale 1.
      weights[k * out + j] = static_cast<float>(static_cast<int>(rng() % 15) - 7);
    }
  }
  for (std::uint64_t j = 0; j < out; ++j) {
    // Output j gets a 7 at input 3 + j, inside group 0 (inputs 0..31), and a -7 at input 33 + j,
    // inside group 1. This makes every one of the 2 × 3 groups peak at magnitude 7, so each scale
    // is 1.
    weights[(3 + j) * out + j] = 7.0f;   // group 0
    weights[(33 + j) * out + j] = -7.0f; // group 1
  }
  const QuantLinear w = quantize(weights.data(), in, out);
  // 40 inputs round up to 64, giving 2 groups and 64 / 2 = 32 byte rows.
  EXPECT_EQ(w.group_size(), 32u);
  EXPECT_EQ(w.groups, 2u);
  EXPECT_EQ(w.byte_rows(), 32u);
  ASSERT_EQ(w.data.size(), 32u * out);
  ASSERT_EQ(w.scales.size(), 2u * out);
  for (float s : w.scales) EXPECT_EQ(s, 1.0f);
  // k runs to 64 so that the padding nibbles for inputs 40..63 are checked to be 0.
  for (std::uint64_t k = 0; k < 64; ++k) {
    for (std::uint64_t j = 0; j < out; ++j) {
      const int want = k < in ? static_cast<int>(weights[k * out + j]) : 0;
      EXPECT_EQ(nibble_at(w, k, j), want) << "k=" << k << " j=" << j;
    }
  }
  // x holds exactly in_feat values: the padded inputs 40..63 are never read.
  std::vector<float> x(in);
  // Inputs -2..2 keep every product and sum a small integer (at most 7 · 2 · 40 = 560), which
  // float holds exactly.
  for (std::uint64_t k = 0; k < in; ++k) x[k] = static_cast<float>(static_cast<int>(k % 5) - 2);
  std::vector<float> y(out);
  matvec(w, x.data(), y.data());
  for (std::uint64_t j = 0; j < out; ++j) {
    int sum = 0;
    // The exact integer reference that y must match with no rounding slack.
    for (std::uint64_t k = 0; k < in; ++k) sum += static_cast<int>(weights[k * out + j] * x[k]);
    EXPECT_EQ(y[j], static_cast<float>(sum)) << "j=" << j;
  }
}

TEST(Quantize, OddWidthBelowGroupDropsLastInput) {
  // I = 5: g = 5, P = 5, two byte rows; input 4 has no nibble.
  const float weights[] = {1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 7, 7, 7};  // (5, 3)
  // Five inputs fit one group, but 5 / 2 rounds down to 2 byte rows, so input 4 is never packed.
  const QuantLinear w = quantize(weights, 5, 3);
  EXPECT_EQ(w.groups, 1u);
  EXPECT_EQ(w.byte_rows(), 2u);
  EXPECT_EQ(w.data.size(), 6u);
  EXPECT_TRUE(w.is_consistent());
  // x[4] = 1000 would dominate every output if input 4 were ever read.
  const float x[] = {1.0f, 1.0f, 1.0f, 1.0f, 1000.0f};
  float y[3];
  matvec(w, x, y);
  // Scales: 7/7, 7/7, 7/7 (max over all five inputs, including the dropped one).
  EXPECT_EQ(y[0], 1.0f + 4.0f + 7.0f + 0.0f);
  // Output 1 peaks at 5 over inputs 0..3 but at 7 only through input 4. Its scale is 1 only
  // because the dropped input still counts toward the maximum.
  EXPECT_EQ(y[1], 2.0f + 5.0f + 0.0f + 0.0f);
  EXPECT_EQ(y[2], 3.0f + 6.0f + 0.0f + 0.0f);
}

TEST(Products, SingleInputHasNoByteRowsAndYieldsZeros) {
  const float weights[] = {3.0f, -1.0f};
  // One input gives 1 / 2 = 0 byte rows, so there is nothing to pack.
  const QuantLinear w = quantize(weights, 1, 2);
  EXPECT_EQ(w.byte_rows(), 0u);
  EXPECT_TRUE(w.data.empty());
  const float x[] = {5.0f};
  // y starts at 9, so the zeros prove that matvec writes outputs even with no byte rows.
  float y[2] = {9.0f, 9.0f};
  matvec(w, x, y);
  EXPECT_EQ(y[0], 0.0f);
  EXPECT_EQ(y[1], 0.0f);
}

TEST(Products, MatmulRowsMatchMatvecBitForBit) {
  // 70 inputs pad to 96, giving 3 groups of 32 and 48 byte rows.
  const std::uint64_t in = 70, out = 9, n = 4;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> weights(in * out);
  for (float& v : weights) v = dist(rng);
  const QuantLinear w = quantize(weights.data(), in, out);
  // 70 inputs pad to 96, so the padded inputs 70..95 exist only as zero nibbles.
  EXPECT_EQ(w.groups, 3u);  // 70 inputs -> P = 96
  std::vector<float> x(n * in);
  for (float& v : x) v = dist(rng);
  // The NaN fill in y and the 123 fill in row catch any output that either product leaves
  // unwritten.
  std::vector<float> y(n * out, std::nanf(""));
  matmul(w, x.data(), n, y.data());
  for (std::uint64_t r = 0; r < n; ++r) {
    std::vector<float> row(out, 123.0f);
    matvec(w, x.data() + r * in, row.data());
    // memcmp demands identical bits, so matmul must round each row exactly as matvec does.
    EXPECT_EQ(0, std::memcmp(row.data(), y.data() + r * out, out * sizeof(float))) << "row " << r;
  }
  // The per-output order: pair sum, then scale, then accumulate over rows.
  std::vector<float> want(out);
  for (std::uint64_t j = 0; j < out; ++j) {
    float acc = 0.0f;
    for (std::uint64_t p = 0; p < w.byte_rows(); ++p) {
      // Rows of x hold only in_feat values, so padded inputs 70..95 count as 0 instead of being
      // read.
      const float x0 = 2 * p < in ? x[2 * p] : 0.0f;
      const float x1 = 2 * p + 1 < in ? x[2 * p + 1] : 0.0f;
      // Scales are stored group-major with out_feat per group. For example, p = 20 is input 40,
      // which is group 1, so the index is scales[out + j].
      const float s = w.scales[(2 * p / 32) * out + j];
      // The two products of a byte row are summed first, then scaled once, then added to acc. Any
      // other order rounds differently and would fail the memcmp below.
      const float pair = static_cast<float>(nibble_at(w, 2 * p, j)) * x0 +
                         static_cast<float>(nibble_at(w, 2 * p + 1, j)) * x1;
      // This order is also why matmul and matvec agree bit for bit.
      acc = acc + s * pair;
    }
    want[j] = acc;
  }
  EXPECT_EQ(0, std::memcmp(want.data(), y.data(), out * sizeof(float)));
}

// 64 inputs and 4 outputs need 2 groups, which means 32 byte rows times 4 = 128 bytes and 2 × 4 =
// 8 scales.
TEST(QuantLinear, ConsistencyRejectsShortOrOverflowingRecords) {
  std::vector<float> weights(64 * 4, 0.5f);
  const QuantLinear good = quantize(weights.data(), 64, 4);
  EXPECT_TRUE(good.is_consistent());

  QuantLinear short_data = good;
  short_data.data.pop_back();
  EXPECT_FALSE(short_data.is_consistent());

  QuantLinear short_scales = good;
  short_scales.scales.pop_back();
  EXPECT_FALSE(short_scales.is_consistent());

  QuantLinear extra = good;  // more than needed is fine
  extra.data.push_back(0);
  extra.scales.push_back(1.0f);
  EXPECT_TRUE(extra.is_consistent());

  QuantLinear too_many_groups = good;
  // Three groups of 32 would need 192 bytes and 12 scales, more than the record holds.
  too_many_groups.groups = 3;
  EXPECT_FALSE(too_many_groups.is_consistent());

  QuantLinear huge = good;  // groups * g and groups * O wrap around 64 bits
  // (2^62 + 1) · 32 wraps to 32 in 64 bits, so a size check done with plain multiplication would
  // see a small, satisfiable size. The check must notice the overflow.
  huge.groups = (std::uint64_t{1} << 62) + 1;
  EXPECT_FALSE(huge.is_consistent());
  huge.groups = std::uint64_t{1} << 63;
  // 2^63 · 32 / 2 · 2 and 2^63 · 2 both wrap to 0, which would otherwise compare as fitting empty
  // vectors.
  huge.out_feat = 2;  // (2^63 * 32 / 2) * 2 and 2^63 * 2 both overflow
  EXPECT_FALSE(huge.is_consistent());

  // A default record has zero sizes everywhere, so nothing is required of it.
  const QuantLinear empty;
  EXPECT_TRUE(empty.is_consistent());
}

}  // namespace
}  // namespace tarvix
