// ModelConfig defaults, derived sizes and validation order.
#include "core/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace tarvix {
namespace {

// The derived sizes follow from the defaults: head_group is num_heads / num_kv_heads, and
// rope_half is half of head_dim. All floats are compared exactly.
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
  // Worked numbers: 96 / 32 gives a head width of 3, and integer halving gives 1 rotated pair, so
  // the third element has no partner.
  EXPECT_EQ(c.rope_half(), 1u);
}

// validate stops at its first failed check. Each case breaks its target field and, in most cases,
// later ones too, so the message shows the order of the checks.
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
         // Zero layers, zero lengths, zero ffn_dim and a NaN rope_theta all pass, so none of them
         // is among the checks.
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
      // Every failure shown carries InvalidData; only the message tells the failures apart.
      EXPECT_EQ(s.error().kind, ErrorKind::InvalidData);
      EXPECT_EQ(s.error().message, tc.want);
    }
  }
}

}  // namespace
}  // namespace tarvix
