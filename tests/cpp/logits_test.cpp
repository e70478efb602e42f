// The tied-logits pass: the panel layout reads back every element of the
// row-major matrix in each of its forms (float, bfloat16, IEEE half), and
// every vector path gives the scalar reference's bits for vocabulary sizes
// around the panel and block widths, widths from 1 up, and inputs holding -0,
// infinities, NaN, half subnormals and overflowing products.
#include "core/logits.h"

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

// The values as IEEE half values, as a file storing F16 yields, computed
// with arithmetic rather than bits: rounded to 11 significant bits (quantum
// 2^-24 below 2^-14, so every fourth value is scaled into the subnormals,
// some of them rounding to +-0), magnitudes past 65504 clamped to it. The
// first value is 1 + 2^-10, a half value but no bfloat16 value, so that the
// matrix is held as F16 rather than bfloat16.
std::vector<float> f16_values(std::vector<float> v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    float& x = v[i];
    if (!std::isfinite(x) || x == 0.0f) continue;
    float a = std::fabs(x);
    if (i % 4 == 1) a *= 0x1p-18f;
    const int e = std::max(std::ilogb(a), -14);
    a = std::min(std::ldexp(std::nearbyint(std::ldexp(a, 10 - e)), e - 10), 65504.0f);
    x = std::copysign(a, x);
  }
  if (!v.empty()) v[0] = 1.0f + 0x1p-10f;
  return v;
}

float from_bits(std::uint32_t bits) {
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

using Format = PanelMatrix::Format;

const char* format_name(Format f) { return f == Format::F32 ? "F32" : f == Format::Bf16 ? "Bf16" : "F16"; }

TEST(PanelMatrix, ReadsBackEveryElementAndRow) {
  std::mt19937 rng(3);
  for (std::uint64_t rows : {0, 1, 15, 16, 17, 40}) {
    for (std::uint64_t cols : {1, 3, 16}) {
      for (Format format : {Format::F32, Format::Bf16, Format::F16}) {
        std::vector<float> m = random_values(rows * cols, rng, format != Format::F32);
        if (format == Format::Bf16) m = bf16_values(m);
        if (format == Format::F16) m = f16_values(m);
        const PanelMatrix p = PanelMatrix::create(m.data(), rows, cols);
        // Held in 16 bits exactly when every value allows it.
        EXPECT_EQ(p.format(), rows > 0 ? format : Format::F32) << rows << "x" << cols << " " << format_name(format);
        EXPECT_EQ(p.element_bytes(), p.format() == Format::F32 ? 4u : 2u);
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
            if (p.format() == Format::F32) {
              ASSERT_EQ(p.panels()[at], 0.0f);
            } else {
              ASSERT_EQ(p.panels_16()[at], 0u);
            }
          }
        }
      }
    }
  }
}

TEST(PanelMatrix, KeepsHalvesOnlyWhenEveryValueIsOne) {
  struct Case {
    const char* name;
    std::uint32_t bits;  // element 37 of a 10 x 4 matrix of half values
    Format want;
  };
  const Case cases[] = {
      {"largest half 65504", 0x477FE000u, Format::F16},
      {"smallest subnormal -2^-24", 0xB3800000u, Format::F16},
      {"largest subnormal 1023 * 2^-24", 0x387FC000u, Format::F16},
      {"-0", 0x80000000u, Format::F16},
      {"-inf", 0xFF800000u, Format::F16},
      {"quiet NaN with a payload in its top bits", 0xFFE02000u, Format::F16},
      {"65520, past the largest half", 0x477FF000u, Format::F32},
      {"2^-25, below the smallest subnormal", 0x33000000u, Format::F32},
      {"3 * 2^-25, between subnormals", 0x33C00000u, Format::F32},
      {"1 + 2^-11, one bit too many", 0x3F801000u, Format::F32},
      {"a float subnormal", 0x00000001u, Format::F32},
      {"NaN with a payload in its low bits", 0x7FC00001u, Format::F32},
      // vcvtph2ps would widen its half to a quiet NaN: not the same bits.
      {"signalling NaN", 0x7F802000u, Format::F32},
  };
  std::mt19937 rng(5);
  const std::vector<float> base = f16_values(random_values(40, rng, true));
  for (const Case& c : cases) {
    std::vector<float> m = base;
    m[37] = from_bits(c.bits);
    const PanelMatrix p = PanelMatrix::create(m.data(), 10, 4);
    EXPECT_EQ(p.format(), c.want) << c.name << ": " << format_name(p.format());
    for (std::uint64_t i = 0; i < m.size(); ++i) {
      const float got = p[i];
      ASSERT_TRUE(same_bits(&m[i], &got, 1)) << c.name << " @" << i;
    }
  }
  // bfloat16 values with one low bit set (and not all halves) stay floats too.
  std::vector<float> m = bf16_values(random_values(40, rng, false));
  m[37] = 1.0f + 0x1p-20f;
  EXPECT_EQ(PanelMatrix::create(m.data(), 10, 4).format(), Format::F32);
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
      for (int kind = 0; kind < 4; ++kind) {
        // 0: ordinary values, 1: special values, 2: bfloat16 panels with
        // specials, 3: half panels with specials and subnormals.
        std::vector<float> m = random_values(rows * cols, rng, kind > 0);
        if (kind == 2) m = bf16_values(m);
        if (kind == 3) m = f16_values(m);
        const std::vector<float> x = random_values(cols, rng, kind > 0);
        const PanelMatrix p = PanelMatrix::create(m.data(), rows, cols);
        const Format formats[] = {Format::F32, Format::F32, Format::Bf16, Format::F16};
        ASSERT_EQ(p.format(), formats[kind]);
        // One extra slot: nothing may be written past rows().
        std::vector<float> want(rows + 1, 123.0f), got(rows + 1, 123.0f);
        logits_ref(p, x.data(), want.data());
        logits(p, x.data(), got.data());
        EXPECT_TRUE(same_bits(want, got)) << rows << "x" << cols << " kind " << kind;
        if (kind >= 2) {
          // The widened panels give the dot products of the row-major values.
          std::vector<float> direct(rows + 1, 123.0f);
          for (std::uint64_t r = 0; r < rows; ++r) {
            float dot = 0.0f;
            for (std::uint64_t i = 0; i < cols; ++i) dot = dot + x[i] * m[r * cols + i];
            direct[r] = dot;
          }
          EXPECT_TRUE(same_bits(direct, got)) << rows << "x" << cols << " " << format_name(p.format()) << " against row-major";
        }
      }
    }
  }
}

TEST_P(LogitsSimd, PanelRunsGiveTheirRowsAndLeaveTheRest) {
  std::mt19937 rng(29);
  // 5 panels, the last one 3 rows deep: runs at the start, in the middle,
  // over the short last panel and over everything.
  const std::uint64_t rows = 67, cols = 40;
  const std::pair<std::uint64_t, std::uint64_t> runs[] = {{0, 1}, {1, 2}, {4, 1}, {3, 2}, {0, 5}, {2, 0}};
  for (int kind = 0; kind < 3; ++kind) {
    std::vector<float> m = random_values(rows * cols, rng, true);
    if (kind == 1) m = bf16_values(m);
    if (kind == 2) m = f16_values(m);
    const std::vector<float> x = random_values(cols, rng, false);
    const PanelMatrix p = PanelMatrix::create(m.data(), rows, cols);
    std::vector<float> full(rows);
    logits_ref(p, x.data(), full.data());
    for (const auto& [first, count] : runs) {
      std::vector<float> got(rows + 1, 123.0f);
      logits_panels(p, x.data(), first, count, got.data());
      std::vector<float> want(rows + 1, 123.0f);
      for (std::uint64_t r = first * 16; r < std::min(rows, (first + count) * 16); ++r) want[r] = full[r];
      EXPECT_TRUE(same_bits(want, got)) << format_name(p.format()) << " panels " << first << "+" << count;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, LogitsSimd, ::testing::Values(Isa::Scalar, Isa::Avx2, Isa::Avx512),
                         [](const auto& info) { return std::string(isa_name(info.param)); });

}  // namespace
}  // namespace tarvix
