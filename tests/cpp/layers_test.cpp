// RMS norm, the three activations, the gated residual and the feed-forward
// block on small hand-checked inputs.
#include "core/layers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/kernels.h"
#include "isa_test_util.h"

namespace tarvix {
namespace {

// Compares bit patterns rather than float values, so -0.0 and +0.0 count as different.
std::uint32_t bits_of(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

TEST(RmsNorm, ZeroRowStaysZero) {
  std::vector<float> x(6, 0.0f);
  // With a zero row the mean square is 0 and the scale is 1/sqrt(1e-6), which is finite, so each
  // 0.0 times it stays exactly +0.0.
  rms_norm(x.data(), x.size(), Tensor(6, 0.5f));
  for (float v : x) EXPECT_EQ(bits_of(v), bits_of(0.0f));
  // -0.0 inputs keep their sign: the sum starts at -0.0.
  std::vector<float> neg(3, -0.0f);
  rms_norm(neg.data(), neg.size(), Tensor(3, 0.0f));
  for (float v : neg) EXPECT_EQ(bits_of(v), bits_of(-0.0f));
}

TEST(RmsNorm, ZeroWeightIsPlainNormalisation) {
  std::vector<float> x = {3.0f, -4.0f, 0.0f, 12.0f};
  const std::vector<float> in = x;
  rms_norm(x.data(), x.size(), Tensor(4, 0.0f));
  // The sum is grouped left to right as the exact comparison requires: 9+16+0+144 = 169, a mean of
  // 42.25, so inv is about 1/6.5.
  const float s = ((3.0f * 3.0f + -4.0f * -4.0f) + 0.0f) + 144.0f;
  const float inv = 1.0f / sqrtf(s / 4.0f + 1e-6f);
  // A weight of 0 is a factor of 1.0, so the result is just the input times inv.
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(x[i], (1.0f * in[i]) * inv);
  // Checks against the closed form: 3/6.5 is about 0.4615.
  EXPECT_NEAR(x[0], 3.0f / std::sqrt(169.0f / 4.0f), 1e-6);
}

TEST(RmsNorm, WeightIsAnOffsetFromOneAndShortWeightsLeaveTheTail) {
  std::vector<float> x = {1.0f, 2.0f, 3.0f, 4.0f};
  // inv covers all four inputs (sum 30, mean 7.5), even though only two weights are given.
  const float inv = 1.0f / sqrtf((((1.0f + 4.0f) + 9.0f) + 16.0f) / 4.0f + 1e-6f);
  // Weights 1 and -1 become factors 2 and 0; elements past the weight list are left as they were,
  // not normalised.
  rms_norm(x.data(), x.size(), Tensor{1.0f, -1.0f});
  EXPECT_EQ(x[0], (2.0f * 1.0f) * inv);
  EXPECT_EQ(x[1], (0.0f * 2.0f) * inv);
  EXPECT_EQ(x[2], 3.0f);
  EXPECT_EQ(x[3], 4.0f);

  std::vector<float> y = {5.0f, 6.0f};
  // An empty weight leaves the whole row untouched.
  rms_norm(y.data(), y.size(), Tensor{});
  EXPECT_EQ(y, (std::vector<float>{5.0f, 6.0f}));
}

TEST(Activate, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    Activation kind;
    float g, u;
    float want;
    float tol;
  };
  // The Relu rows give 0 whenever g*u is negative or NaN. SwiGlu at g=2 is 2*sigmoid(2) = 1.7616,
  // and times -3 that is -5.285. GeGlu at g=2 is about 1.9546, and times -3 that is -5.864.
  const Case cases[] = {
      {Activation::Relu, 2.0f, -3.0f, 0.0f, 0.0f},
      {Activation::Relu, 2.0f, 3.0f, 6.0f, 0.0f},
      {Activation::Relu, -2.0f, 3.0f, 0.0f, 0.0f},
      {Activation::Relu, nan, 3.0f, 0.0f, 0.0f},  // NaN loses to 0.0
      {Activation::Relu, 2.0f, nan, 0.0f, 0.0f},
      {Activation::SwiGlu, 2.0f, -3.0f, -5.285f, 1e-3f},
      {Activation::SwiGlu, 0.0f, 5.0f, 0.0f, 0.0f},
      {Activation::GeGlu, 2.0f, -3.0f, -5.864f, 1e-3f},
      {Activation::GeGlu, 0.0f, 5.0f, 0.0f, 0.0f},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(tc.kind) << " " << tc.g << " " << tc.u);
    const float got = activate(tc.kind, tc.g, tc.u);
    if (tc.tol == 0.0f) {
      EXPECT_EQ(got, tc.want);
    } else {
      EXPECT_NEAR(got, tc.want, tc.tol);
    }
  }
  // The exact single-precision forms.
  const float g = 1.3f, u = -0.7f;
  EXPECT_EQ(activate(Activation::SwiGlu, g, u), (g * (1.0f / (expf(-g) + 1.0f))) * u);
  // This is the tanh form of GELU, with its constants written at float precision. The bracketing
  // matches the exact EXPECT_EQ.
  const float t = tanhf((g + g * (g * (g * 0.044714998453855515f))) * 0.7978845834732056f);
  EXPECT_EQ(activate(Activation::GeGlu, g, u), u * ((g * 0.5f) * (t + 1.0f)));
}

using ActivateAll = IsaTest;

// The batched activations on every path against activate() one pair at a
// time: lengths around the exponentials' chunk of 256 and vector widths,
// gates with -0, infinities, NaN and magnitudes where expf under- or overflows.
TEST_P(ActivateAll, MatchesActivatePairByPair) {
  const float inf = std::numeric_limits<float>::infinity();
  const float pool[] = {-0.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(), 100.0f, -100.0f, 90.0f, -88.5f};
  std::mt19937 rng(7);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  for (Activation kind : {Activation::Relu, Activation::SwiGlu, Activation::GeGlu}) {
    // Covers the empty case, 17 (not a multiple of any vector width), exactly one 256 chunk, and
    // lengths that cross chunk boundaries.
    for (std::uint64_t n : {0, 1, 17, 256, 300, 600}) {
      std::vector<float> g(n), u(n);
      for (std::uint64_t i = 0; i < n; ++i) {
        // About one gate in seven comes from the pool of special values.
        g[i] = rng() % 7 == 0 ? pool[rng() % 8] : dist(rng);
        u[i] = dist(rng);
      }
      std::vector<float> want(n);
      for (std::uint64_t i = 0; i < n; ++i) want[i] = activate(kind, g[i], u[i]);
      // Results are written over g in place, which is why g is what gets compared with want.
      activate_all(kind, g.data(), u.data(), n);
      EXPECT_TRUE(same_bits(want, g)) << "kind " << static_cast<int>(kind) << " n " << n;
    }
  }
}

// The name generator prints the path name. IsaTest skips any path the CPU lacks.
INSTANTIATE_TEST_SUITE_P(Paths, ActivateAll, ::testing::Values(Isa::Scalar, Isa::Avx2, Isa::Avx512),
                         [](const auto& info) { return std::string(isa_name(info.param)); });

TEST(GatedResidual, GateWeighsTheBranchThroughASigmoid) {
  const float branch[] = {2.0f, -4.0f, 6.0f};
  float x[] = {1.0f, 1.0f, 1.0f};
  // A gate of 0 gives sigmoid 0.5, so x becomes 1 + 0.5*branch: 2, -1, 4.
  gated_residual(x, 0.0f, branch, 3);
  EXPECT_EQ(x[0], 2.0f);
  EXPECT_EQ(x[1], -1.0f);
  EXPECT_EQ(x[2], 4.0f);

  float big[] = {1.0f};
  // sigmoid(30) rounds to 1.0f, so the sum is exactly 1+2 = 3.
  gated_residual(big, 30.0f, branch, 1);
  EXPECT_EQ(big[0], 3.0f);
  float small[] = {1.0f};
  // sigmoid(-10) is about 4.5e-5, which adds about 9e-5 to the input.
  gated_residual(small, -10.0f, branch, 1);
  EXPECT_NEAR(small[0], 1.0f, 1e-4);
  EXPECT_GT(small[0], 1.0f);
}

// Weights given input-major with a 7 (or -7) in every column keep scale 1,
// so every projection is an exact small-integer product.
QuantLinear exact_linear(std::vector<float> weights, std::uint64_t in, std::uint64_t out) {
  // Scale 1 means the quantised weights equal the given integers, so the products below are exact.
  QuantLinear w = quantize(weights.data(), in, out);
  for (float s : w.scales) EXPECT_EQ(s, 1.0f);
  return w;
}

TEST(FeedForward, MatchesHandComputedBlock) {
  // d_model 2, hidden 3.
  FeedForward ffn;
  // Input-major layout: with x=(1,2), hidden 1 is 1*1 + 7*2 = 15 and hidden 2 is -2*1 + -7*2 =
  // -16.
  ffn.gate_proj = exact_linear({7, 1, -2,    // input 0 -> hidden 0..2
                                0, 7, -7},   // input 1
                               2, 3);
  ffn.up_proj = exact_linear({1, 7, 7,
                              7, -1, 0},
                             2, 3);
  ffn.down_proj = exact_linear({7, 1,
                                1, 7,
                                -7, 2},
                               3, 2);
  const float x[] = {1.0f, 2.0f};
  // gate = (7, 15, -16), up = (15, 5, 7)
  for (Activation kind : {Activation::Relu, Activation::SwiGlu, Activation::GeGlu}) {
    SCOPED_TRACE(static_cast<int>(kind));
    ffn.activation = kind;
    const float h0 = activate(kind, 7.0f, 15.0f);
    const float h1 = activate(kind, 15.0f, 5.0f);
    const float h2 = activate(kind, -16.0f, 7.0f);
    // down_proj has an odd width below 32: one byte row, so hidden unit 2
    // has no nibble and h2 takes no part.
    (void)h2;
    // Hidden 0 feeds outputs with weights 7 and 1, and hidden 1 with weights 1 and 7. The 0.0f
    // start and 1.0f scale keep the float grouping exact.
    const float want0 = 0.0f + 1.0f * (7.0f * h0 + 1.0f * h1);
    const float want1 = 0.0f + 1.0f * (1.0f * h0 + 7.0f * h1);
    // Prefilled with 99 to show the block overwrites its output instead of adding to it.
    float y[2] = {99.0f, 99.0f};
    Tensor scratch;
    feed_forward(ffn, x, y, scratch);
    EXPECT_EQ(y[0], want0);
    EXPECT_EQ(y[1], want1);
    float y2[2];
    feed_forward(ffn, x, y2, scratch);  // reused scratch gives the same result
    EXPECT_EQ(y2[0], want0);
    EXPECT_EQ(y2[1], want1);
  }
  ffn.activation = Activation::Relu;
  float y[2];
  Tensor scratch;
  feed_forward(ffn, x, y, scratch);
  // Under Relu, h0 = 7*15 = 105 and h1 = 15*5 = 75, so y0 = 810 and y1 = 630.
  EXPECT_EQ(y[0], 7.0f * 105.0f + 75.0f);
  EXPECT_EQ(y[1], 105.0f + 7.0f * 75.0f);
}

}  // namespace
}  // namespace tarvix
