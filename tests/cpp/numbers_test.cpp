// Checked multiplication at the 64-bit boundary and the strict decimal
// parsers parse_u64 / parse_f32.
#include "core/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace tarvix {
namespace {

// The cases sit on either side of 2^64: (2^32 - 1)(2^32 + 1) = 2^64 - 1 fits and 2^32 * 2^32 does
// not. UINT64_MAX is divisible by 3, so (UINT64_MAX / 3) * 3 is exactly UINT64_MAX, while one more
// on the left operand gives UINT64_MAX + 3.
TEST(CheckedMul, FailsExactlyWhenTheProductLeaves64Bits) {
  struct Case {
    std::uint64_t a, b;
    bool ok;
  };
  const std::uint64_t two32 = std::uint64_t{1} << 32;
  const Case cases[] = {
      {0, UINT64_MAX, true},
      {UINT64_MAX, 1, true},
      {two32 - 1, two32 + 1, true},  // 2^64 - 1
      {two32, two32, false},         // 2^64
      {UINT64_MAX / 3, 3, true},
      {UINT64_MAX / 3 + 1, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " * " + std::to_string(c.b));
    // Seeded with 7 so the check below can tell that a failed call left the output untouched
    // rather than zeroed.
    std::uint64_t out = 7;
    ASSERT_EQ(checked_mul(c.a, c.b, &out), c.ok);
    EXPECT_EQ(out, c.ok ? c.a * c.b : 7u);  // unchanged on failure
    // size_product is expected to saturate to UINT64_MAX wherever checked_mul reports failure, so
    // an overflowing size reads as the largest value rather than a wrapped one.
    EXPECT_EQ(size_product(c.a, c.b), c.ok ? c.a * c.b : UINT64_MAX);
  }
}

TEST(ParseU64, Table) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t want;
  };
  // Only decimal digits with at most one leading plus are accepted, and leading zeros are fine. A
  // minus sign (even on zero), whitespace, a fraction, an exponent or a hex prefix fails.
  // 18446744073709551616 is UINT64_MAX + 1, the first value out of range.
  const Case cases[] = {
      {"0", true, 0},
      {"512", true, 512},
      {"+512", true, 512},
      {"007", true, 7},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-1", false, 0},
      {"-0", false, 0},
      {"++1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"0x10", false, 0},
      {"12a", false, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    const auto got = parse_u64(tc.text);
    ASSERT_EQ(got.has_value(), tc.ok);
    if (tc.ok) {
      EXPECT_EQ(*got, tc.want);
    }
  }
  // An embedded NUL is just another non-digit.
  EXPECT_FALSE(parse_u64(std::string_view("1\0", 2)).has_value());
}

// Compares bit patterns because float == treats -0 and +0 as equal, and the -0 and 1e-50 cases
// need the sign of zero checked.
std::uint32_t bits_of(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

TEST(ParseF32, AcceptedForms) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* text;
    float want;
  };
  // 1e39 is above the largest finite float and must become infinity, while 1e-50 is below the
  // smallest subnormal and must become +0 with a clear sign bit.
  const Case cases[] = {
      {"10000", 10000.0f},
      {"10000.0", 10000.0f},
      {"+1.5", 1.5f},
      {"-1.5", -1.5f},
      {"5.", 5.0f},
      {".5", 0.5f},
      {"-.5", -0.5f},
      {"1e4", 10000.0f},
      {"1E+4", 10000.0f},
      {"2.5e-1", 0.25f},
      {"0.1", 0.1f},
      {"-0", -0.0f},
      {"1e39", inf},
      {"-1e39", -inf},
      {"1e-50", 0.0f},
      {"inf", inf},
      {"INF", inf},
      {"-Infinity", -inf},
      {"iNfInItY", inf},
      // Correct rounding: 2^24 + 1 is a tie and goes to the even 2^24, and a
      // long digit string just above the tie rounds up.
      {"16777217", 16777216.0f},
      {"16777217.000000000000000000001", 16777218.0f},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    const auto got = parse_f32(tc.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(bits_of(*got), bits_of(tc.want));
  }
  for (const char* text : {"nan", "NaN", "NAN", "-nan", "+nan"}) {
    SCOPED_TRACE(text);
    const auto got = parse_f32(text);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(std::isnan(*got));
  }
}

TEST(ParseF32, RejectedForms) {
  for (const char* text :
       {"", ".", "+", "-", "+.", "e5", ".e5", "1e", "1e+", "1e-", "1.5.", "1..5", " 1", "1 ",
        "\t1", "1\n", "0x10", "0x1p3", "1f", "1,5", "++1", "+-1", "in", "infinit", "infinityy",
        "nan(1)", "nana", "1e5.0", "--inf"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_f32(text).has_value());
  }
  // A length-2 view keeps the NUL inside the text, so the parser has to reject it as a byte rather
  // than stop there.
  EXPECT_FALSE(parse_f32(std::string_view("1\0", 2)).has_value());
}

}  // namespace
}  // namespace tarvix
