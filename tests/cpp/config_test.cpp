// ModelConfig defaults, derived sizes and validation order, and the strict
// metadata number parsers parse_u64 / parse_f32.
#include "core/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace tarvix {
namespace {

TEST(ModelConfig, DefaultsAndDerivedSizes) {
  const ModelConfig c;
  ASSERT_TRUE(c.validate().ok());
  EXPECT_EQ(c.head_dim(), 64u);
  EXPECT_EQ(c.kv_dim(), 256u);
  EXPECT_EQ(c.head_group(), 2u);
  EXPECT_EQ(c.rope_rows(), 1024u);
  EXPECT_EQ(c.rope_half(), 32u);
  EXPECT_EQ(c.embed_scale(), 22.627417f);
  EXPECT_EQ(c.rope_theta, 10000.0f);
  EXPECT_EQ(c.activation, Activation::Relu);
  EXPECT_TRUE(c.no_feedforward);
}

TEST(ModelConfig, OddHeadDimLeavesLastElementUnpaired) {
  ModelConfig c;
  c.d_model = 96;
  c.num_heads = 32;
  c.num_kv_heads = 32;
  ASSERT_TRUE(c.validate().ok());
  EXPECT_EQ(c.head_dim(), 3u);
  EXPECT_EQ(c.rope_half(), 1u);
}

TEST(ModelConfig, ValidationReportsFirstFailureInOrder) {
  struct Case {
    const char* name;
    ModelConfig config;
    const char* want;  // nullptr: valid
  };
  auto with = [](auto edit) {
    ModelConfig c;
    edit(c);
    return c;
  };
  const Case cases[] = {
      {"all wrong, heads first",
       with([](ModelConfig& c) { c.num_heads = 0; c.num_kv_heads = 0; c.d_model = 0; c.vocab_size = 0; }),
       "num_heads must be > 0"},
      {"kv heads before d_model",
       with([](ModelConfig& c) { c.num_kv_heads = 0; c.d_model = 0; }), "num_kv_heads must be > 0"},
      {"d_model zero", with([](ModelConfig& c) { c.d_model = 0; c.vocab_size = 0; }),
       "d_model must be > 0"},
      {"d_model not multiple", with([](ModelConfig& c) { c.num_heads = 6; c.vocab_size = 0; }),
       "d_model must be divisible by num_heads"},
      {"heads not multiple of kv", with([](ModelConfig& c) { c.num_kv_heads = 3; c.vocab_size = 0; }),
       "num_heads must be divisible by num_kv_heads"},
      {"vocab zero", with([](ModelConfig& c) { c.vocab_size = 0; }), "vocab_size must be > 0"},
      {"zero layers and lengths are fine",
       with([](ModelConfig& c) {
         c.num_encoder_layers = 0; c.num_decoder_layers = 0; c.ffn_dim = 0;
         c.max_enc_len = 0; c.max_dec_len = 0; c.rope_theta = std::nanf("");
       }),
       nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Status s = tc.config.validate();
    if (tc.want == nullptr) {
      EXPECT_TRUE(s.ok());
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().kind, ErrorKind::InvalidData);
      EXPECT_EQ(s.error().message, tc.want);
    }
  }
}

TEST(ParseU64, Table) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t want;
  };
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
  EXPECT_FALSE(parse_f32(std::string_view("1\0", 2)).has_value());
}

}  // namespace
}  // namespace tarvix
