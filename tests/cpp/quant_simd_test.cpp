// Every vector path of matvec/matmul against the scalar reference, bit for
// bit: edge shapes (tiny, odd and padded widths, output tails, row tiles),
// quantized and raw records, and inputs holding -0, infinities and NaN.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/kernels.h"
#include "core/quant.h"
#include "isa_test_util.h"

namespace tarvix {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

std::mt19937& rng() {
  static std::mt19937 gen(20240611u);
  return gen;
}

float normal(float sigma) { return std::normal_distribution<float>(0.0f, sigma)(rng()); }
bool chance(double p) { return std::bernoulli_distribution(p)(rng()); }

// Activations; with `specials` about one value in eight is -0, +-inf, NaN,
// a subnormal or a value whose products overflow.
std::vector<float> random_inputs(std::size_t count, bool specials) {
  const float pool[] = {-0.0f, kInf, -kInf, kNan, 1e-41f, -3e38f, 0.0f};
  std::vector<float> x(count);
  for (float& v : x) {
    v = specials && chance(0.125) ? pool[rng()() % (sizeof pool / sizeof pool[0])] : normal(2.0f);
  }
  return x;
}

// A record from the loader's pre-quantized path: arbitrary bytes and scales,
// with `groups` free to disagree with in_feat (more groups pad with zeros).
QuantLinear raw_record(std::uint64_t in, std::uint64_t out, std::uint64_t groups, bool wild_scales) {
  QuantLinear w;
  w.in_feat = in;
  w.out_feat = out;
  w.groups = groups;
  w.data.resize(w.byte_rows() * out);
  for (std::uint8_t& b : w.data) b = static_cast<std::uint8_t>(rng()());
  w.scales.resize(groups * out);
  const float pool[] = {1e-8f, 1e-30f, 1e-45f, 3e37f, -0.5f, 0.0f, -0.0f, kInf, kNan};
  for (float& s : w.scales) {
    s = wild_scales && chance(0.2) ? pool[rng()() % (sizeof pool / sizeof pool[0])] : std::fabs(normal(0.1f));
  }
  return w;
}

QuantLinear quantized_record(std::uint64_t in, std::uint64_t out) {
  std::vector<float> weights(in * out);
  for (float& v : weights) v = normal(chance(0.5) ? 0.02f : 3.0f);
  return quantize(weights.data(), in, out);
}

struct Shape {
  std::uint64_t in;
  std::uint64_t out;
};

// Widths below, at and above one group, odd widths (the last input has no
// nibble), 40 (second group padded), and output counts around 8 and 16 and
// past one and two streaming blocks (128 outputs; 300 ends in a narrow one).
const Shape kShapes[] = {
    {1, 1},   {1, 19},  {2, 3},   {3, 8},    {5, 16},   {7, 5},    {15, 17}, {31, 33},  {32, 1},
    {32, 64}, {33, 7},  {40, 24}, {40, 65},  {41, 15},  {63, 31},  {64, 48}, {96, 100}, {128, 129},
    {200, 9}, {40, 0},  {512, 80}, {64, 256}, {33, 300}, {96, 192},
};

// Batch sizes: one row, below, at and above both row tiles (4 and 6), and
// several full tiles plus a remainder.
const std::uint64_t kRows[] = {1, 2, 3, 4, 5, 6, 7, 13, 25};

// The record in the streaming layout (unchanged when it has too few outputs).
QuantLinear streamed(const QuantLinear& w) {
  QuantLinear s = w;
  pack_for_streaming(s);
  return s;
}

// matvec through the dispatch, against matvec_ref, on y pre-filled with
// garbage (the products overwrite it); the streaming layout, through the
// dispatch and through matvec_ref, against the same input-major reference.
void check_matvec(const QuantLinear& w, const std::vector<float>& x, const std::string& what) {
  std::vector<float> want(w.out_feat, 123.0f);
  std::vector<float> got(w.out_feat, kNan);
  matvec_ref(w, x.data(), want.data());
  matvec(w, x.data(), got.data());
  EXPECT_TRUE(same_bits(want, got)) << what;
  const QuantLinear s = streamed(w);
  std::fill(got.begin(), got.end(), kNan);
  matvec(s, x.data(), got.data());
  EXPECT_TRUE(same_bits(want, got)) << what << " streamed";
  std::fill(got.begin(), got.end(), kNan);
  matvec_ref(s, x.data(), got.data());
  EXPECT_TRUE(same_bits(want, got)) << what << " streamed reference";
}

// matmul against matmul_ref, and every row against this path's matvec.
void check_matmul(const QuantLinear& w, std::uint64_t n, const std::vector<float>& x,
                  const std::string& what) {
  std::vector<float> want(n * w.out_feat, 123.0f);
  std::vector<float> got(n * w.out_feat, kNan);
  matmul_ref(w, x.data(), n, want.data());
  matmul(w, x.data(), n, got.data());
  EXPECT_TRUE(same_bits(want, got)) << what;
  std::vector<float> got_streamed(n * w.out_feat, kNan);
  matmul(streamed(w), x.data(), n, got_streamed.data());
  EXPECT_TRUE(same_bits(want, got_streamed)) << what << " streamed";
  std::vector<float> row(w.out_feat);
  for (std::uint64_t r = 0; r < n; ++r) {
    matvec(w, x.data() + r * w.in_feat, row.data());
    const std::vector<float> got_row(got.begin() + r * w.out_feat, got.begin() + (r + 1) * w.out_feat);
    EXPECT_TRUE(same_bits(row, got_row)) << what << " row " << r;
  }
}

using QuantSimd = IsaTest;

std::string describe(const char* kind, const QuantLinear& w, std::uint64_t n = 1) {
  return std::string(kind) + " I=" + std::to_string(w.in_feat) + " O=" + std::to_string(w.out_feat) +
         " G=" + std::to_string(w.groups) + " n=" + std::to_string(n);
}

TEST_P(QuantSimd, MatvecMatchesReference) {
  for (const Shape& s : kShapes) {
    const QuantLinear q = quantized_record(s.in, s.out);
    const std::uint64_t g = s.in < 32 ? s.in : 32;
    const QuantLinear raw = raw_record(s.in, s.out, (s.in + g - 1) / g, /*wild_scales=*/true);
    for (bool specials : {false, true}) {
      const std::vector<float> x = random_inputs(s.in, specials);
      check_matvec(q, x, describe("quantized", q));
      check_matvec(raw, x, describe("raw", raw));
    }
  }
}

TEST_P(QuantSimd, MatmulMatchesReferenceAndMatvecPerRow) {
  for (const Shape& s : kShapes) {
    const QuantLinear q = quantized_record(s.in, s.out);
    const std::uint64_t g = s.in < 32 ? s.in : 32;
    const QuantLinear raw = raw_record(s.in, s.out, (s.in + g - 1) / g, /*wild_scales=*/true);
    for (std::uint64_t n : kRows) {
      const std::vector<float> x = random_inputs(n * s.in, /*specials=*/n % 2 == 1);
      check_matmul(q, n, x, describe("quantized", q, n));
      check_matmul(raw, n, x, describe("raw", raw, n));
    }
  }
}

// Records whose group count disagrees with in_feat: extra groups visit byte
// rows past the last input (which count as zero, yet an infinite or NaN scale
// there still turns the sum into NaN), fewer groups stop early, and zero
// groups leave exact zeros. Odd widths put group boundaries mid-byte-row.
TEST_P(QuantSimd, GroupCountsFromTheFileAreHonoured) {
  const struct {
    std::uint64_t in, out, groups;
  } cases[] = {{40, 24, 3},  {40, 17, 1}, {7, 9, 3},   {7, 40, 6},   {33, 20, 5},
               {64, 33, 0},  {1, 16, 4},  {5, 3, 9},   {40, 200, 3}, {7, 140, 6}};
  for (const auto& c : cases) {
    const QuantLinear w = raw_record(c.in, c.out, c.groups, /*wild_scales=*/true);
    const std::vector<float> x = random_inputs(5 * c.in, /*specials=*/false);
    check_matvec(w, x, describe("raw", w));
    check_matmul(w, 5, x, describe("raw", w, 5));
  }
}

// Two byte rows whose scaled pairs nearly cancel: s = 1.1, lo = 7, hi = -8,
// x = (2^24, 1, -2^24, 3). The reference order gives -32; summing the pairs
// before scaling gives -35.2 and fusing the last scale-and-add gives -32.4.
TEST_P(QuantSimd, OrderOfRoundingIsKept) {
  QuantLinear w;
  w.in_feat = 4;
  w.out_feat = 20;
  w.groups = 1;
  w.data.assign(2 * 20, 0x87);  // lo = 7, hi = -8
  w.scales.assign(20, 1.1f);
  const std::vector<float> x = {16777216.0f, 1.0f, -16777216.0f, 3.0f};
  std::vector<float> want(20);
  std::vector<float> got(20);
  const float pair0 = 7.0f * x[0] + -8.0f * x[1];
  const float pair1 = 7.0f * x[2] + -8.0f * x[3];
  const float expected = (0.0f + 1.1f * pair0) + 1.1f * pair1;
  matvec_ref(w, x.data(), want.data());
  matvec(w, x.data(), got.data());
  EXPECT_EQ(expected, -32.0f);
  EXPECT_EQ(want[0], expected);
  EXPECT_TRUE(same_bits(want, got));
}

INSTANTIATE_TEST_SUITE_P(Paths, QuantSimd, ::testing::Values(Isa::Scalar, Isa::Avx2, Isa::Avx512),
                         [](const ::testing::TestParamInfo<Isa>& info) {
                           return std::string(isa_name(info.param));
                         });

TEST(IsaSelection, ForcingFollowsAvailability) {
  const Isa saved = kernel_isa();
  EXPECT_TRUE(isa_available(Isa::Scalar));
  EXPECT_TRUE(isa_available(best_isa()));
  for (Isa isa : {Isa::Scalar, Isa::Avx2, Isa::Avx512}) {
    const bool ok = set_kernel_isa(isa);
    EXPECT_EQ(ok, isa_available(isa)) << isa_name(isa);
    if (ok) {
      EXPECT_EQ(kernel_isa(), isa);
    }
  }
  set_kernel_isa(saved);
}

}  // namespace
}  // namespace tarvix
