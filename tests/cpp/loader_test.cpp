// Tests for what the loader reports about a file besides the model: the
// origin of each configuration value, the configuration checks, and the
// tensor names it reads (checked against the independent naming of the
// random-model fixture and against the loader's own warnings).
#include "infer/loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "weights_fixture.h"

namespace tarvix {
namespace {

using testing_fixture::RandomModelOptions;
using testing_fixture::WeightsBuilder;
using testing_fixture::random_model;

// Parses the bytes the builder produces. A failed parse is recorded as a non-fatal failure and an
// empty SafeTensors is returned instead, so the calling test keeps running against an empty file.
SafeTensors parse_ok(const WeightsBuilder& b) {
  Result<SafeTensors> st = SafeTensors::parse(b.build());
  EXPECT_TRUE(st.ok());
  return st.ok() ? st.take() : SafeTensors{};
}

// Finds the first origin whose field name equals the given one by a linear search. A missing field
// is reported with that name streamed into the message.
const ConfigOrigin& origin_of(const ConfigReading& r, const std::string& field) {
  const auto it = std::find_if(r.origins.begin(), r.origins.end(),
                               [&](const ConfigOrigin& o) { return field == o.field; });
  EXPECT_NE(it, r.origins.end()) << field;
  return *it;
}

// With no metadata at all, every field falls back to its default: each origin has a null key and
// nothing ignored. The expected list also fixes the order in which read_config reports fields,
// from max_enc_len first to rope_theta last.
TEST(ReadConfig, OriginsInReadOrderAllDefaultsWithoutMetadata) {
  const ConfigReading r = read_config(parse_ok(WeightsBuilder()));
  std::vector<std::string> fields;
  for (const ConfigOrigin& o : r.origins) {
    fields.push_back(o.field);
    EXPECT_EQ(o.key, nullptr) << o.field;
    EXPECT_TRUE(o.ignored.empty()) << o.field;
  }
  EXPECT_EQ(fields, (std::vector<std::string>{
                        "max_enc_len", "activation", "d_model", "num_heads", "num_kv_heads",
                        "num_encoder_layers", "num_decoder_layers", "vocab_size", "max_dec_len",
                        "ffn_dim", "no_feedforward", "rope_theta"}));
}

// Each case writes its metadata, reads the config and checks a single field's origin. want_ignored
// holds the raw texts that were rejected, in the order they were tried. For "both bad", "x" from
// max_enc_len is rejected, then "y" from max_seq_len, and the default is used. The cases also show
// that a leading '+' is accepted but spaces, a minus sign and a differently cased activation are
// not.
TEST(ReadConfig, EachValueNamesTheKeyItCameFromAndWhatWasIgnored) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> meta;
    const char* field;
    const char* want_key;  // nullptr: the default
    std::vector<std::string> want_ignored;
  };
  const std::vector<Case> cases = {
      {"integer taken", {{"d_model", "+64"}}, "d_model", "d_model", {}},
      {"integer with a space", {{"d_model", "64 "}}, "d_model", nullptr, {"64 "}},
      {"negative integer", {{"max_dec_len", "-3"}}, "max_dec_len", nullptr, {"-3"}},
      {"max_enc_len first", {{"max_enc_len", "128"}, {"max_seq_len", "256"}}, "max_enc_len",
       "max_enc_len", {}},
      {"max_seq_len as fallback", {{"max_seq_len", "256"}}, "max_enc_len", "max_seq_len", {}},
      {"bad max_enc_len, good max_seq_len", {{"max_enc_len", "x"}, {"max_seq_len", "256"}},
       "max_enc_len", "max_seq_len", {"x"}},
      {"both bad", {{"max_enc_len", "x"}, {"max_seq_len", "y"}}, "max_enc_len", nullptr,
       {"x", "y"}},
      {"known activation", {{"activation", "geglu"}}, "activation", "activation", {}},
      {"activation in another case", {{"activation", "SwiGLU"}}, "activation", nullptr,
       {"SwiGLU"}},
      {"relu spelled out is not understood", {{"activation", "relu"}}, "activation", nullptr,
       {"relu"}},
      {"any no_feedforward text is taken", {{"no_feedforward", "yes"}}, "no_feedforward",
       "no_feedforward", {}},
      {"rope_theta taken", {{"rope_theta", "5e5"}}, "rope_theta", "rope_theta", {}},
      {"rope_theta with a space", {{"rope_theta", " 5"}}, "rope_theta", nullptr, {" 5"}},
  };
  for (const Case& c : cases) {
    // A fresh builder per case keeps metadata from one case out of the next.
    WeightsBuilder b;
    for (const auto& [key, value] : c.meta) b.meta(key, value);
    const ConfigReading r = read_config(parse_ok(b));
    const ConfigOrigin& o = origin_of(r, c.field);
    // A null want_key means the default value was used, so the origin must name no key.
    if (c.want_key == nullptr) {
      EXPECT_EQ(o.key, nullptr) << c.name;
    } else {
      // Stops this test before the string comparison if the key is missing.
      ASSERT_NE(o.key, nullptr) << c.name;
      EXPECT_STREQ(o.key, c.want_key) << c.name;
    }
    // Compared as vectors, so both the rejected texts and their order must match.
    EXPECT_EQ(o.ignored, c.want_ignored) << c.name;
  }
}

// A default ModelConfig passes. Turning feed-forward blocks on with a width of 0 then fails on the
// width. Once num_heads is also 0, the message changes to the heads check, which shows that
// general validation runs before the feed-forward width check.
TEST(CheckConfig, ValidationThenTheFeedForwardWidth) {
  ModelConfig c;
  EXPECT_TRUE(check_config(c).ok());
  c.no_feedforward = false;
  c.ffn_dim = 0;
  ASSERT_FALSE(check_config(c).ok());
  EXPECT_EQ(check_config(c).error().message,
            "ffn_dim must be > 0 when feed-forward blocks are enabled");
  c.num_heads = 0;  // validate() comes first
  EXPECT_EQ(check_config(c).error().message, "num_heads must be > 0");
}

// Small sizes keep the fixture file tiny. The flag is inverted into no_feedforward, so true means
// feed-forward tensors are expected.
ModelConfig tiny_config(bool feedforward) {
  ModelConfig c;
  c.d_model = 8;
  c.num_heads = 2;
  c.num_kv_heads = 1;
  c.num_encoder_layers = 2;
  c.num_decoder_layers = 1;
  c.vocab_size = 5;
  c.max_enc_len = 16;
  c.max_dec_len = 8;
  c.ffn_dim = 12;
  c.no_feedforward = !feedforward;
  return c;
}

// This runs for both settings. Every slot name must be unique, present in the file, and sized by
// its role. The embedding is vocab_size 5 times d_model 8, which gives 40 elements. Head slots get
// no size check. At the end, the set of slot names must equal the set of names written, so the
// slots neither miss nor add a tensor.
TEST(TensorSlots, NameEveryTensorTheFixtureWritesWithTheirSizes) {
  for (const bool feedforward : {false, true}) {
    const ModelConfig c = tiny_config(feedforward);
    const SafeTensors file =
        parse_ok(random_model(c, RandomModelOptions{1, false, 3, 2, 0.5f}));
    std::set<std::string> written;
    for (const auto& [name, entry] : file.tensors) written.insert(name);
    std::set<std::string> named;
    for (const TensorSlot& s : tensor_slots(c)) {
      EXPECT_TRUE(named.insert(s.name).second) << "named twice: " << s.name;
      const auto count = file.element_count(s.name);
      // The assertion ends the iteration before the count is dereferenced when it is absent.
      ASSERT_TRUE(count.ok() && count.value()) << s.name;
      switch (s.role) {
        case TensorRole::Embedding: EXPECT_EQ(*count.value(), 5u * 8u) << s.name; break;
        case TensorRole::Linear: EXPECT_EQ(*count.value(), s.in_feat * s.out_feat) << s.name; break;
        case TensorRole::Vector: EXPECT_EQ(*count.value(), s.length) << s.name; break;
        case TensorRole::Scalar: EXPECT_EQ(*count.value(), 1u) << s.name; break;
        case TensorRole::Head: break;
      }
    }
    EXPECT_EQ(named, written) << "feedforward " << feedforward;
  }
}

// Slot order: the embedding comes first. Next come the first encoder layer's 13 slots, with the
// feed-forward tensors before the attention tensors and the layer norm. The last five slots are
// the two final norms and the three contrastive tensors.
TEST(TensorSlots, LoaderOrderFeedForwardFirstHeadLast) {
  const std::vector<TensorSlot> slots = tensor_slots(tiny_config(true));
  std::vector<std::string> names;
  for (const TensorSlot& s : slots) names.push_back(s.name);
  // Indices 1 through 13 are exactly the first encoder layer's slots.
  const std::vector<std::string> first_layer(names.begin() + 1, names.begin() + 14);
  EXPECT_EQ(first_layer, (std::vector<std::string>{
                             "encoder.0.ffn.gate_proj", "encoder.0.ffn.up_proj",
                             "encoder.0.ffn.down_proj", "encoder.0.ffn_gate", "encoder.0.ffn_norm",
                             "encoder.0.self_attn.wq", "encoder.0.self_attn.wk",
                             "encoder.0.self_attn.wv", "encoder.0.self_attn.wo",
                             "encoder.0.self_attn.q_norm", "encoder.0.self_attn.k_norm",
                             "encoder.0.self_attn_gate", "encoder.0.norm"}));
  EXPECT_EQ(names.front(), "embedding");
  const std::vector<std::string> tail(names.end() - 5, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"encoder_final_norm", "decoder_final_norm",
                                            "contrastive_proj_kernel", "contrastive_hidden_kernel",
                                            "contrastive_hidden_bias"}));
  // wo maps the query heads back to the model width.
  const auto wo = std::find_if(slots.begin(), slots.end(),
                               [](const TensorSlot& s) { return s.name == "decoder.0.cross_attn.wo"; });
  // The decoder's cross-attention output projection has 8 inputs (the query heads joined) and 8
  // outputs (d_model).
  ASSERT_NE(wo, slots.end());
  EXPECT_EQ(wo->in_feat, 8u);
  EXPECT_EQ(wo->out_feat, 8u);
}

// The file has only metadata and an embedding, with no projections. Each Linear slot should
// produce one warning line on stderr, and loading should still succeed.
TEST(TensorSlots, TheLoaderWarnsAboutEachMissingProjectionByItsSlotName) {
  const ModelConfig c = tiny_config(true);
  std::string want;
  WeightsBuilder b;
  b.meta("d_model", "8").meta("num_heads", "2").meta("num_kv_heads", "1")
      .meta("num_encoder_layers", "2").meta("num_decoder_layers", "1")
      .meta("vocab_size", "5").meta("ffn_dim", "12").meta("no_feedforward", "false")
      .f32("embedding", std::vector<float>(5 * 8, 0.25f));
  for (const TensorSlot& s : tensor_slots(c)) {
    // The expected text is built in tensor_slots order, so the loader must warn in that same order
    // and print nothing else to stderr.
    if (s.role == TensorRole::Linear) want += "Warning: missing tensor " + s.name + ", using zeros\n";
  }
  const SafeTensors file = parse_ok(b);
  ::testing::internal::CaptureStderr();
  // The load must run between starting the capture and reading it back so that its warnings are
  // caught.
  const Result<LoadedModel> loaded = load_model(file);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), want);
  // Missing projections are tolerated: the load still reports success.
  EXPECT_TRUE(loaded.ok());
}

}  // namespace
}  // namespace tarvix
