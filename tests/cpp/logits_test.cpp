// The tied-logits pass: the panel layout reads back every element of the
// row-major matrix, and every vector path gives the scalar reference's bits
// for vocabulary sizes around the panel and block widths, widths from 1 up,
// and inputs holding -0, infinities, NaN and overflowing products.
#include "core/logits.h"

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

std::vector<float> random_values(std::size_t n, std::mt19937& rng, bool specials) {
  const float pool[] = {-0.0f, 0.0f, kInf, -kInf, kNan, 1e-41f, 3e38f, -3e38f};
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = specials && rng() % 9 == 0 ? pool[rng() % 8] : dist(rng);
  return v;
}

// The values with their low 16 bits cleared: bfloat16 values, as a file
// storing BF16 yields (1e-41f and NaN keep high bits that stay meaningful).
std::vector<float> bf16_values(std::vector<float> v) {
  for (float& x : v) {
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits &= 0xFFFF0000u;
    std::memcpy(&x, &bits, sizeof bits);
  }
  return v;
}

TEST(PanelMatrix, ReadsBackEveryElementAndRow) {
  std::mt19937 rng(3);
  for (std::uint64_t rows : {0, 1, 15, 16, 17, 40}) {
    for (std::uint64_t cols : {1, 3, 16}) {
      for (bool bf16 : {false, true}) {
        std::vector<float> m = random_values(rows * cols, rng, bf16);
        if (bf16) m = bf16_values(m);
        const PanelMatrix p = PanelMatrix::create(m.data(), rows, cols);
        // Held in 16 bits exactly when every value allows it.
        EXPECT_EQ(p.is_bf16(), bf16 && rows > 0);
        ASSERT_EQ(p.size(), rows * cols);
        EXPECT_EQ(p.panel_count(), (rows + 15) / 16);
        for (std::uint64_t i = 0; i < m.size(); ++i) {
          const float got = p[i];
          ASSERT_TRUE(same_bits(&m[i], &got, 1)) << rows << "x" << cols << " @" << i;
        }
        std::vector<float> row(cols);
        for (std::uint64_t r = 0; r < rows; ++r) {
          p.copy_row(r, row.data());
          EXPECT_TRUE(same_bits(std::vector<float>(m.begin() + r * cols, m.begin() + (r + 1) * cols), row));
        }
        // Padding rows of the last panel are zeros, so the kernels can run
        // them without reading anything undefined.
        for (std::uint64_t r = rows; r < p.panel_count() * 16; ++r) {
          for (std::uint64_t c = 0; c < cols; ++c) {
            const std::uint64_t at = (r / 16) * cols * 16 + c * 16 + r % 16;
            ASSERT_EQ(bf16 ? p.panels_bf16()[at] : p.panels()[at], 0.0f);
          }
        }
      }
    }
  }
  // One element with a low bit set keeps the whole matrix in floats.
  std::vector<float> m = bf16_values(random_values(40, rng, false));
  m[37] = 1.0f + 0x1p-20f;
  EXPECT_FALSE(PanelMatrix::create(m.data(), 10, 4).is_bf16());
}

TEST(LogitsRef, IsTheSequentialDotProductOfEachRow) {
  // Rounding order matters: (1e8 + 1) - 1e8 is 0 in single precision, while
  // 1e8 + (1 - 1e8) would be 1.
  const float m[] = {1e8f, 1.0f, -1e8f,   // row 0
                     -0.0f, -0.0f, -0.0f};  // row 1: -0 products, sum from +0.0
  const float x[] = {1.0f, 1.0f, 1.0f};
  const PanelMatrix p = PanelMatrix::create(m, 2, 3);
  float out[3] = {7.0f, 7.0f, 7.0f};
  logits_ref(p, x, out);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_FALSE(std::signbit(out[1]));
  EXPECT_EQ(out[2], 7.0f);  // past rows(): untouched
}

using LogitsSimd = IsaTest;

TEST_P(LogitsSimd, MatchesTheReferenceBitForBit) {
  std::mt19937 rng(17);
  // Rows around the panel (16) and the blocks of 4 and 8 panels; widths
  // from 1 (one product per row) to the model's 512.
  const std::uint64_t row_counts[] = {1, 7, 15, 16, 17, 31, 33, 64, 65, 127, 128, 129, 200};
  const std::uint64_t widths[] = {1, 2, 5, 16, 40, 512};
  for (std::uint64_t rows : row_counts) {
    for (std::uint64_t cols : widths) {
      for (int kind = 0; kind < 3; ++kind) {
        // 0: ordinary values, 1: special values, 2: bfloat16 panels with specials.
        std::vector<float> m = random_values(rows * cols, rng, kind > 0);
        if (kind == 2) m = bf16_values(m);
        const std::vector<float> x = random_values(cols, rng, kind > 0);
        const PanelMatrix p = PanelMatrix::create(m.data(), rows, cols);
        ASSERT_EQ(p.is_bf16(), kind == 2);
        // One extra slot: nothing may be written past rows().
        std::vector<float> want(rows + 1, 123.0f), got(rows + 1, 123.0f);
        logits_ref(p, x.data(), want.data());
        logits(p, x.data(), got.data());
        EXPECT_TRUE(same_bits(want, got)) << rows << "x" << cols << " kind " << kind;
        if (kind == 2) {
          // The widened panels give the dot products of the row-major values.
          std::vector<float> direct(rows + 1, 123.0f);
          for (std::uint64_t r = 0; r < rows; ++r) {
            float dot = 0.0f;
            for (std::uint64_t i = 0; i < cols; ++i) dot = dot + x[i] * m[r * cols + i];
            direct[r] = dot;
          }
          EXPECT_TRUE(same_bits(direct, got)) << rows << "x" << cols << " bf16 against row-major";
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, LogitsSimd, ::testing::Values(Isa::Scalar, Isa::Avx2, Isa::Avx512),
                         [](const auto& info) { return std::string(isa_name(info.param)); });

}  // namespace
}  // namespace tarvix
