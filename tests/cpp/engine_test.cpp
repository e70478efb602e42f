// Engine loading (configuration, weights by name, warnings, load errors), the
// request pipeline checked against a plainly written greedy loop, and the
// contrastive embedding and ranking.
#include "infer/engine.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "infer/constrained.h"
#include "infer/greedy.h"
#include "infer/loader.h"
#include "infer/prompt.h"
#include "infer/schema_guide.h"
#include "infer/token_ids.h"
#include "infer/tools.h"
#include "weights_fixture.h"

namespace tarvix {
namespace {

using testing_fixture::random_model;
using testing_fixture::RandomModelOptions;
using testing_fixture::WeightsBuilder;

// Greedy vocabulary (no scores); ids are line numbers.
const char* const kVocab =
    "<pad>\n"                     // 0
    "<s>\n"                       // 1 start / stop
    "<r>\n"                       // 2
    "<unk>\n"                     // 3
    "<lead>\n"                    // 4 removed from the front of outputs
    "<sep>\n"                     // 5 separator
    "{\"name\":\"\n"              // 6 the tool-name trigger in one piece
    "get_weather\n"               // 7
    "get_time\n"                  // 8
    "get\n"                       // 9
    "_\n"                         // 10
    "weather\n"                   // 11
    "time\n"                      // 12
    "\"\n"                        // 13
    "\",\"arguments\":{\"\n"      // 14 closes the name, opens a key
    "city\n"                      // 15
    "\":\"\n"                     // 16
    "Paris\n"                     // 17
    "\"}}\n"                      // 18
    "\xE2\x96\x81what\n"          // 19
    "\xE2\x96\x81is\n"            // 20
    "\xE2\x96\x81the\n"           // 21
    "\xE2\x96\x81in\n"            // 22
    "\xE2\x96\x81Paris\n"         // 23
    "}\n"                         // 24
    "{\n"                         // 25
    ",\n"                         // 26
    ":\n"                         // 27
    "name\n"                      // 28
    "type\n"                      // 29
    "properties\n"                // 30
    "parameters\n"                // 31
    "object\n"                    // 32
    "string\n"                    // 33
    "\xE2\x96\x81\n"              // 34
    "got\n"                       // 35
    "zone\n"                      // 36
    "\"}\n"                       // 37
    "[\n"                         // 38
    "]\n";                        // 39
// Used as the model's vocab_size, so every id the model can produce has a piece in kVocab. Tests
// that widen the model beyond this value get ids with no piece.
constexpr std::uint64_t kVocabLines = 40;

// The first tool is spelled "getWeather", which matches no vocabulary piece, while the second uses
// "get_time", which is piece 8. The guided test checks that the caller's own spelling comes back
// in the final call.
const char* const kTools =
    "[{\"name\":\"getWeather\",\"description\":\"Weather\",\"parameters\":{\"type\":\"object\","
    "\"properties\":{\"city\":{\"type\":\"string\"}}}},"
    "{\"name\":\"get_time\",\"parameters\":{\"type\":\"object\",\"properties\":"
    "{\"zone\":{\"type\":\"string\"}}}}]";

// With d_model 16 and 4 heads, each head is 4 wide, and each of the 2 key/value heads serves two
// query heads. max_enc_len 64 is the budget the generate test passes to build_prompt. max_dec_len
// 24 caps every run made on this shape.
ModelConfig small_config() {
  ModelConfig c;
  c.d_model = 16;
  c.num_heads = 4;
  c.num_kv_heads = 2;
  c.num_encoder_layers = 1;
  c.num_decoder_layers = 2;
  c.vocab_size = kVocabLines;
  c.max_enc_len = 64;
  c.max_dec_len = 24;
  c.ffn_dim = 32;
  c.no_feedforward = false;
  c.activation = Activation::SwiGlu;
  return c;
}

// A parse failure is returned as its own error. Otherwise the parsed tensors and a tokenizer built
// from the vocabulary lines go to Engine::create, whose result is returned unchanged.
Result<Engine> load(const WeightsBuilder& b, const char* vocab = kVocab) {
  auto st = SafeTensors::parse(b.build());
  if (!st.ok()) return st.error();
  return Engine::create(st.take(), Tokenizer::from_vocab_text(vocab));
}

// A load failure becomes a test failure that carries the load message, so a broken fixture shows
// why before later checks fail.
Engine load_ok(const WeightsBuilder& b, const char* vocab = kVocab) {
  auto e = load(b, vocab);
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().message);
  return e.take();
}

// -0.0 < +0.0, NaN with the sign bit clear above +inf, with it below -inf.
bool total_less(float a, float b) {
  // Each NaN is ranked as the infinity of its sign. NaNs therefore tie with infinities here, and
  // the lines below break that tie and the tie between signed zeros.
  auto rank = [](float f) -> long double {
    if (std::isnan(f)) return std::signbit(f) ? -INFINITY : INFINITY;
    return f;
  };
  const long double ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb;
  // Example: a=+inf, b=+NaN gives equal ranks, isnan(b)=true and signbit(b)=false, so +inf < +NaN.
  // With a=-NaN, b=-inf: isnan(b)=false and signbit(b)=true, so -NaN < -inf.
  if (std::isnan(a) != std::isnan(b)) return std::isnan(b) != std::signbit(b);
  // Reached only for equal non-NaN values or same-rank NaNs. This orders -0.0 below +0.0 and
  // leaves every other pair unordered.
  return std::signbit(a) && !std::signbit(b);
}

// Holds the ids the reference loop produced, without the stop id, plus whether the constraint ever
// changed a logit.
struct Reference {
  std::vector<std::uint32_t> ids;
  bool masked = false;  // some step had a restricting mask
};

// The cross caches of a request's prompt, built from the public pieces.
std::vector<KvCache> encoded_prompt(const Engine& engine, std::string_view query,
                                    const std::vector<Tool>& tools, std::string_view tools_json) {
  const Model& model = engine.model();
  const Tokenizer& tok = engine.tokenizer();
  // The tool text is built exactly as the engine's request path builds it: names are replaced via
  // inbound_pairs, then the JSON is compacted. Only then are the prompt ids encoded.
  const std::string tool_text = compact_json(replace_name_values(tools_json, inbound_pairs(tools)));
  std::vector<std::uint32_t> prompt =
      build_prompt(tok.encode(query), tok.encode(tool_text), model.config().max_enc_len);
  // The tokenizer can know more ids than the model has embedding rows. Any id at or above the
  // model vocabulary becomes the unknown id 3, so the encoder never indexes past the table.
  for (auto& id : prompt) {
    if (id >= model.config().vocab_size) id = 3;
  }
  // One cross cache is made per decoder layer input, each sized to the prompt length. decode_step
  // later reads these caches.
  auto cross = new_cross_caches(model, prompt.size());
  encode(model, prompt.data(), prompt.size(), cross);
  return cross;
}

// The greedy loop written out step by step from the public pieces, with the
// plain (id, piece) constraint constructor and the vector bias.
Reference reference_run(const Engine& engine, std::string_view query, std::string_view tools_json) {
  const Model& model = engine.model();
  const Tokenizer& tok = engine.tokenizer();
  const auto tools = parse_tools(tools_json);
  auto cross = encoded_prompt(engine, query, tools, tools_json);
  auto self = new_self_caches(model);
  std::vector<std::pair<std::uint32_t, std::string>> pieces;
  // Pieces are listed for every tokenizer id, including ids the model cannot emit, so the
  // constraint sees the same vocabulary the engine gives it.
  for (std::uint32_t id = 0; id < tok.vocab_size(); ++id) pieces.emplace_back(id, tok.token_piece(id));
  ConstrainedDecoder dec = ConstrainedDecoder::create(tools, pieces);

  Reference ref;
  const std::size_t V = model.config().vocab_size;
  std::vector<float> logits(V);
  // The workspace is sized by the cross-cache length and falls back to 0 when there are no caches.
  DecodeWorkspace ws = DecodeWorkspace::create(model, cross.empty() ? 0 : cross[0].len);
  // Decoding starts from id 1, the start/stop id, as the first input token.
  std::uint32_t x = 1;
  for (std::uint64_t s = 0; s < engine.max_dec_len(); ++s) {
    decode_step(model, x, cross, self, logits.data(), ws);
    // The bias spans the model vocabulary. A nonzero entry means the constraint pushed some id up
    // or down at this step, which is what masked records.
    const std::vector<float> b = dec.bias(V);
    for (std::size_t i = 0; i < V; ++i) {
      logits[i] += b[i];
      if (b[i] != 0.0f) ref.masked = true;
    }
    // Scanning upward with !total_less lets an equal later value take over, so ties go to the
    // highest id. For logits {1,3,3,2} this picks id 2, the same rule as argmax_total_order.
    std::uint32_t best = 0;
    for (std::uint32_t i = 1; i < V; ++i) {
      if (!total_less(logits[i], logits[best])) best = i;
    }
    // The stop id ends the loop without being recorded. This matches the engine's token_ids, which
    // never contain id 1.
    if (best == 1) break;
    ref.ids.push_back(best);
    // The decoder must see each chosen id before the next bias call, or the next mask would
    // describe the wrong state.
    dec.advance_token(best);
    x = best;
  }
  return ref;
}

TEST(BuildPrompt, TruncatesQueryFirstAndKeepsSeparator) {
  struct Case {
    std::uint64_t L, q, t, nq, nt;
  };
  // Traces: with L=1024, q=10, t=2000, the query stays whole and the tools are cut to 1013, since
  // 10+1+1013=1024. With q=3000, t=40, the query is cut to 1022 so one tool id still fits. With
  // L=2, the query gets nothing. With L=1, only the separator remains.
  const Case cases[] = {{1024, 10, 2000, 10, 1013}, {1024, 3000, 40, 1022, 1}, {8, 20, 5, 6, 1},
                        {2, 3, 3, 0, 1},            {1, 3, 3, 0, 0},           {1024, 0, 50, 0, 50}};
  for (const Case& c : cases) {
    std::vector<std::uint32_t> q(c.q), t(c.t);
    for (std::uint32_t i = 0; i < c.q; ++i) q[i] = 100 + i;
    for (std::uint32_t i = 0; i < c.t; ++i) t[i] = 10000 + i;
    const auto p = build_prompt(q, t, c.L);
    ASSERT_EQ(p.size(), c.nq + 1 + c.nt) << "L=" << c.L << " q=" << c.q << " t=" << c.t;
    for (std::uint64_t i = 0; i < c.nq; ++i) EXPECT_EQ(p[i], 100 + i);
    // Separator id 5 always sits right after the kept query ids, even when the query is empty or
    // cut to nothing.
    EXPECT_EQ(p[c.nq], 5u);
    for (std::uint64_t i = 0; i < c.nt; ++i) EXPECT_EQ(p[c.nq + 1 + i], 10000 + i);
  }
}

TEST(TokenIds, AreFixedAndNeverReadFromTheModel) {
  // 1 start/stop, 3 unknown, 4 leading piece, 5 separator; 0 and 2 reserved.
  const std::array<std::uint32_t, 5> ids{kStartStopId, kUnknownId, kLeadingPieceId, kSeparatorId,
                                         kControlIds};
  // kControlIds equals 6, the first id after the six control lines that open kVocab.
  const std::array<std::uint32_t, 5> want{1, 3, 4, 5, 6};
  EXPECT_EQ(ids, want);
}

TEST(ArgmaxTotalOrder, TiesGoHighAndSignsAndNaNsAreOrdered) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> v;
    std::uint32_t want;
  };
  const Case cases[] = {
      {{1.0f, 3.0f, 3.0f, 2.0f}, 2},  // tie: highest index
      {{0.0f, -0.0f}, 0},             // +0.0 above -0.0
      {{-0.0f, -1.0f}, 0},
      {{inf, nan, 5.0f}, 1},          // positive NaN above +inf
      {{-inf, -nan, -5.0f}, 2},       // negative NaN below everything
      {{-nan, -inf}, 1},
      {{7.0f}, 0},
  };
  // argmax_total_order must follow the same order as total_less, with ties going to the higher
  // index. That is the rule both reference loops rely on.
  for (const Case& c : cases) EXPECT_EQ(argmax_total_order(c.v.data(), c.v.size()), c.want);
}

TEST(ConfigFromMetadata, ParsesValuesAndFallsBackSilently) {
  auto config_of = [](const WeightsBuilder& b) {
    auto st = SafeTensors::parse(b.build());
    EXPECT_TRUE(st.ok());
    return config_from_metadata(st.value());
  };
  // An empty metadata set yields these defaults. Later lengths, such as the 4194304-entry
  // embedding, are derived from them.
  const ModelConfig def = config_of(WeightsBuilder());
  EXPECT_EQ(def.d_model, 512u);
  EXPECT_EQ(def.num_heads, 8u);
  EXPECT_EQ(def.num_kv_heads, 4u);
  EXPECT_EQ(def.num_encoder_layers, 12u);
  EXPECT_EQ(def.num_decoder_layers, 8u);
  EXPECT_EQ(def.vocab_size, 8192u);
  EXPECT_EQ(def.max_enc_len, 1024u);
  EXPECT_EQ(def.max_dec_len, 512u);
  EXPECT_EQ(def.ffn_dim, 2048u);
  EXPECT_EQ(def.rope_theta, 10000.0f);
  EXPECT_EQ(def.activation, Activation::Relu);
  EXPECT_TRUE(def.no_feedforward);

  // Only "1", "true" and "True" switch no_feedforward on. Every other text, including "TRUE" and
  // "yes", reads as false rather than falling back to the default of true.
  const std::pair<const char*, bool> ffn_cases[] = {
      {"1", true}, {"true", true}, {"True", true}, {"false", false},
      {"0", false}, {"yes", false}, {"", false}, {"TRUE", false}};
  for (const auto& [text, want] : ffn_cases) {
    EXPECT_EQ(config_of(WeightsBuilder().meta("no_feedforward", text)).no_feedforward, want) << text;
  }
  // Numbers are read strictly: a minus sign or a trailing space rejects the value and restores the
  // default, while a leading '+' is accepted.
  EXPECT_EQ(config_of(WeightsBuilder().meta("d_model", "-5")).d_model, 512u);
  EXPECT_EQ(config_of(WeightsBuilder().meta("d_model", "256 ")).d_model, 512u);
  EXPECT_EQ(config_of(WeightsBuilder().meta("d_model", "+256")).d_model, 256u);
  // max_seq_len fills max_enc_len when the latter is absent. A valid max_enc_len overrides it. An
  // unreadable max_enc_len falls back to the max_seq_len value, not to 1024.
  EXPECT_EQ(config_of(WeightsBuilder().meta("max_seq_len", "256")).max_enc_len, 256u);
  EXPECT_EQ(config_of(WeightsBuilder().meta("max_seq_len", "256").meta("max_enc_len", "128")).max_enc_len,
            128u);
  EXPECT_EQ(config_of(WeightsBuilder().meta("max_seq_len", "256").meta("max_enc_len", "x")).max_enc_len,
            256u);
  EXPECT_EQ(config_of(WeightsBuilder().meta("activation", "swiglu")).activation, Activation::SwiGlu);
  EXPECT_EQ(config_of(WeightsBuilder().meta("activation", "geglu")).activation, Activation::GeGlu);
  // Activation names are matched case-sensitively. An unknown name such as "SwiGLU" silently
  // becomes Relu.
  EXPECT_EQ(config_of(WeightsBuilder().meta("activation", "SwiGLU")).activation, Activation::Relu);
  EXPECT_EQ(config_of(WeightsBuilder().meta("rope_theta", "500.5")).rope_theta, 500.5f);
  // A leading space rejects the value, so the default 10000 stays.
  EXPECT_EQ(config_of(WeightsBuilder().meta("rope_theta", " 500")).rope_theta, 10000.0f);
}

TEST(EngineLoad, ReportsConfigurationAndWeightErrors) {
  // Some of these configurations ask for tables that cannot be allocated and
  // expect the load error the engine makes of std::bad_alloc. AddressSanitizer's
  // operator new never throws it: it ends the process instead.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer build: allocation failures end the process";
#endif
  const ModelConfig c = small_config();
  struct Case {
    const char* name;
    WeightsBuilder weights;
    std::string want;
  };
  auto with_meta = [&](const std::string& k, const std::string& v) {
    // A full random model of small_config plus one overriding metadata key isolates each error to
    // that key.
    WeightsBuilder b = random_model(c, {});
    return b.meta(k, v);  // a later metadata key replaces the earlier one
  };
  // A 16x16 quantized weight with its last data byte dropped. The loader expects 128 bytes for it
  // and finds 127.
  QuantLinear short_q = quantize(std::vector<float>(16 * 16, 0.25f).data(), 16, 16);
  short_q.data.resize(short_q.data.size() - 1);
  // Without d_model or vocab_size metadata, the expected embedding length is the default 8192*512
  // = 4194304. The wq expectation of 256 is 16*16 from small_config.
  std::vector<Case> cases = {
      {"heads zero", with_meta("num_heads", "0"), "num_heads must be > 0"},
      {"kv heads zero", with_meta("num_kv_heads", "0"), "num_kv_heads must be > 0"},
      {"d_model zero", with_meta("d_model", "0"), "d_model must be > 0"},
      {"heads do not divide", with_meta("num_heads", "3"), "d_model must be divisible by num_heads"},
      {"kv heads do not divide", with_meta("num_kv_heads", "3"),
       "num_heads must be divisible by num_kv_heads"},
      {"vocab zero", with_meta("vocab_size", "0"), "vocab_size must be > 0"},
      {"ffn width zero", with_meta("ffn_dim", "0"),
       "ffn_dim must be > 0 when feed-forward blocks are enabled"},
      {"enormous decoder length", with_meta("max_dec_len", "4611686018427387904"),
       "model too large to load: out of memory"},
      {"enormous encoder length", with_meta("max_enc_len", "68719476736"),
       "model too large to load: out of memory"},
      {"no embedding", WeightsBuilder().meta("d_model", "16"), "missing embedding tensor"},
      {"embedding of defaults", WeightsBuilder().f32("embedding", std::vector<float>(10)),
       "embedding size mismatch: got 10, expected 4194304"},
      {"float weight of wrong length",
       WeightsBuilder(random_model(c, {})).f32("encoder.0.self_attn.wq", std::vector<float>(5)),
       "weight size mismatch for encoder.0.self_attn.wq: got 5, expected 256"},
      {"short pre-quantized weight",
       WeightsBuilder(random_model(c, {})).quantized("decoder.1.cross_attn.wo", short_q),
       "pre-quantized weight too short: decoder.1.cross_attn.wo has 127 bytes, needs 128"},
  };
  // Every case, including the out-of-memory ones, must be reported as InvalidData with the exact
  // message.
  for (Case& k : cases) {
    auto e = load(k.weights);
    ASSERT_FALSE(e.ok()) << k.name;
    EXPECT_EQ(e.error().message, k.want) << k.name;
    EXPECT_EQ(e.error().kind, ErrorKind::InvalidData) << k.name;
  }
}

TEST(EngineLoad, TensorRangesOutsideTheDataAreaAreErrors) {
  // Hand-written header: "encoder_final_norm" claims bytes past the end, and
  // "decoder_final_norm" runs backwards. Neither may load as zeros.
  const ModelConfig c = small_config();
  for (const char* offsets : {"[0,4000000]", "[8,4]"}) {
    WeightsBuilder b = random_model(c, {});
    std::vector<std::uint8_t> good = b.build();
    // The first 8 bytes hold the header length as a little-endian 64-bit number. The header JSON
    // follows, then the data area.
    std::uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n |= std::uint64_t{good[i]} << (8 * i);
    std::string header(good.begin() + 8, good.begin() + 8 + static_cast<std::ptrdiff_t>(n));
    // The brace is removed so one more tensor entry can be appended inside the same header object.
    header.pop_back();  // the closing brace
    header += ",\"encoder_final_norm\":{\"dtype\":\"F32\",\"shape\":[4],\"data_offsets\":" +
              std::string(offsets) + "}}";
    std::vector<std::uint8_t> bytes(8);
    // The new, longer header length is written back little-endian. The data area is then copied
    // unchanged after the header.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(header.size() >> (8 * i));
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), good.begin() + 8 + static_cast<std::ptrdiff_t>(n), good.end());
    auto st = SafeTensors::parse(bytes);
    // The container parser accepts this header. The offset check that must reject it happens in
    // Engine::create.
    ASSERT_TRUE(st.ok());
    auto e = Engine::create(st.take(), Tokenizer::from_vocab_text(kVocab));
    ASSERT_FALSE(e.ok()) << offsets;
    EXPECT_EQ(e.error().message, "tensor offset out of range: encoder_final_norm");
  }
}

TEST(EngineLoad, WarnsAboutMissingAndMisshapenPieces) {
  // Only the embedding and the encoder's wq (with a bad scale) are present.
  QuantLinear wq = quantize(std::vector<float>(16 * 16, 0.5f).data(), 16, 16);
  WeightsBuilder b;
  // With no feed-forward metadata the default no_feedforward=true applies, and num_decoder_layers
  // 0 means only encoder tensors are looked up.
  b.meta("d_model", "16").meta("num_heads", "4").meta("num_kv_heads", "2")
      .meta("num_encoder_layers", "1").meta("num_decoder_layers", "0")
      .meta("vocab_size", "40")
      .f32("embedding", std::vector<float>(40 * 16, 0.1f))
      .f32("encoder.0.self_attn.wq", std::vector<float>(16 * 16, 0.5f))
      .f32("encoder.0.self_attn.wq.scale", std::vector<float>(7, 1.0f))
      .f32("contrastive_proj_kernel", std::vector<float>(6))
      .f32("contrastive_hidden_kernel", std::vector<float>(5))
      .f32("contrastive_hidden_bias", std::vector<float>(3));
  ::testing::internal::CaptureStderr();
  auto e = load(b);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(e.ok()) << e.error().message;
  // The scale of 7 entries cannot divide 16 outputs, so the float weight is quantized again. Each
  // absent projection is warned about and zero-filled. The three misshapen head tensors produce a
  // single skip message.
  EXPECT_EQ(err,
            "Warning: encoder.0.self_attn.wq.scale length 7 is not divisible by out_feat 16; "
            "falling back to re-quantize\n"
            "Warning: missing tensor encoder.0.self_attn.wk, using zeros\n"
            "Warning: missing tensor encoder.0.self_attn.wv, using zeros\n"
            "Warning: missing tensor encoder.0.self_attn.wo, using zeros\n"
            "[tarvix] contrastive head shape mismatch \xE2\x80\x94 skipping\n");
  // A skipped head leaves dimension 0, and encode_contrastive returns no value at all. Contrast
  // this with a present head whose projection is 0 wide, which returns an empty list.
  EXPECT_EQ(e.value().contrastive_dim(), 0u);
  EXPECT_FALSE(e.value().encode_contrastive("what").has_value());
  // The re-quantized float weight is the quantizer's result.
  EXPECT_EQ(e.value().model().encoder_layers[0].self_attn.wq.data, wq.data);
  EXPECT_EQ(e.value().model().encoder_layers[0].self_attn.wq.scales, wq.scales);
  // Missing norms and gates are zeros, silently.
  EXPECT_EQ(e.value().model().encoder_layers[0].norm, Tensor(16, 0.0f));
  EXPECT_EQ(e.value().model().encoder_layers[0].self_attn_gate, 0.0f);
}

TEST(EngineLoad, TwoOfThreeHeadTensorsMeanNoHeadAndNoMessage) {
  WeightsBuilder b = random_model(small_config(), {});
  // With the projection kernel absent and only the hidden kernel and bias present, no head is
  // built and nothing is printed. A message appears only when all three tensors exist but
  // disagree.
  b.f32("contrastive_hidden_kernel", std::vector<float>(16 * 3)).f32("contrastive_hidden_bias",
                                                                    std::vector<float>(3));
  ::testing::internal::CaptureStderr();
  Engine e = load_ok(b);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(e.contrastive_dim(), 0u);
}

TEST(EngineRun, MatchesAPlainGreedyLoopWithAndWithoutConstraints) {
  const char* queries[] = {"what is the weather in Paris", "the", "Paris Paris is", ""};
  // The third list names "get", which is also a piece and a prefix of pieces 7 and 8. The empty
  // list gives the decoder no tools at all.
  const char* tool_lists[] = {kTools, "", "[{\"name\":\"get\"}]"};
  bool saw_mask = false;
  int compared = 0;
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    RandomModelOptions o;
    o.seed = seed;
    // Odd seeds load float weights and even seeds load pre-quantized ones, so both load paths run
    // through the same comparison.
    o.prequantized = (seed % 2) == 0;
    o.scale = 1.0f;
    const Engine e = load_ok(random_model(small_config(), o));
    for (const char* q : queries) {
      for (const char* tools : tool_lists) {
        const Reference ref = reference_run(e, q, tools);
        const RunOutput out = e.run(q, tools);
        // An empty query with no tools returns before any decoding, so the reference, which always
        // decodes, is not compared here.
        if (*q == '\0' && *tools == '\0') {
          EXPECT_TRUE(out.token_ids.empty());
          continue;
        }
        ASSERT_EQ(out.token_ids, ref.ids) << "seed " << seed << " query '" << q << "'";
        saw_mask = saw_mask || ref.masked;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 0);
  // Without at least one masked step, the constraint path would go unchecked.
  EXPECT_TRUE(saw_mask) << "no run went through a restricting mask; pick other seeds";
}

TEST(EngineRun, FloatAndPreQuantizedFilesGiveIdenticalResults) {
  for (std::uint32_t seed = 1; seed <= 5; ++seed) {
    RandomModelOptions o;
    o.seed = seed;
    // Both files come from the same seed. Equal outputs show that quantizing at load time gives
    // the same packed weights as the pre-quantized file.
    const Engine floats = load_ok(random_model(small_config(), o));
    o.prequantized = true;
    const Engine packed = load_ok(random_model(small_config(), o));
    const RunOutput a = floats.run("what is the weather in Paris", kTools);
    const RunOutput b = packed.run("what is the weather in Paris", kTools);
    EXPECT_EQ(a.token_ids, b.token_ids);
    EXPECT_EQ(a.final_text, b.final_text);
  }
}

TEST(EngineRun, ObserverSeesEveryRecordedIdWithItsPiece) {
  ModelConfig c = small_config();
  // Ids 40..47 have embedding rows but no tokenizer line, so the observer must receive an empty
  // piece for them.
  c.vocab_size = kVocabLines + 8;  // ids 40..47 have no piece
  c.max_dec_len = 3;
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    RandomModelOptions o;
    o.seed = seed;
    const Engine e = load_ok(random_model(c, o));
    std::vector<std::uint32_t> seen;
    std::string joined;
    const TokenObserver observer = [&](std::uint32_t id, const std::string& piece) {
      seen.push_back(id);
      joined += piece;
      if (id >= kVocabLines) {
        EXPECT_EQ(piece, "");
      } else {
        EXPECT_EQ(piece, e.tokenizer().token_piece(id));
      }
      // The stop id is never reported to the observer, because it is never recorded.
      EXPECT_NE(id, 1u);
    };
    const RunOutput out = e.run("what is the weather", kTools, &observer);
    // The observer sees exactly the recorded ids, in order, and its presence must not change the
    // run's result.
    EXPECT_EQ(seen, out.token_ids);
    EXPECT_LE(out.token_ids.size(), 3u);
    EXPECT_EQ(out.token_ids, e.run("what is the weather", kTools).token_ids);
  }
}

TEST(EngineRun, EmptyInputsAndZeroLengthsReturnAtOnce) {
  int calls = 0;
  const TokenObserver observer = [&](std::uint32_t, const std::string&) { ++calls; };
  const Engine e = load_ok(random_model(small_config(), {}));
  const RunOutput empty = e.run("", "", &observer);
  EXPECT_TRUE(empty.token_ids.empty());
  EXPECT_EQ(empty.final_text, "");
  // A query of only whitespace counts as empty, and the observer is never called.
  EXPECT_EQ(e.run("  \t ", "", &observer).final_text, "");
  EXPECT_EQ(calls, 0);

  ModelConfig c = small_config();
  // An encoder length of 0 leaves no room for a prompt, so the run returns before decoding.
  c.max_enc_len = 0;
  const Engine no_encoder = load_ok(random_model(c, {}));
  EXPECT_TRUE(no_encoder.run("what is the weather", kTools, &observer).token_ids.empty());
  EXPECT_EQ(calls, 0);

  c = small_config();
  c.max_dec_len = 0;
  EXPECT_TRUE(load_ok(random_model(c, {})).run("what", kTools).token_ids.empty());
}

TEST(EngineRun, IdsBeyondTheModelVocabularyNeverReachTheEmbedding) {
  // A tokenizer of 40 lines over a model of 8 rows: prompt ids >= 8 enter as
  // the unknown id. With one row, even the start id 1 has no row.
  for (std::uint64_t vocab : {8u, 4u, 1u}) {
    ModelConfig c = small_config();
    c.vocab_size = vocab;
    c.max_dec_len = 5;
    const Engine e = load_ok(random_model(c, {}));
    const RunOutput out = e.run("what is the weather in Paris", kTools);
    for (std::uint32_t id : out.token_ids) EXPECT_LT(id, vocab);
    if (vocab == 1) {
      // With one row the stop id 1 cannot be chosen, so each of the 5 steps picks id 0 until
      // max_dec_len ends the run.
      EXPECT_EQ(out.token_ids, std::vector<std::uint32_t>(5, 0u));
    }
    EXPECT_EQ(out.token_ids, e.run("what is the weather in Paris", kTools).token_ids);
  }
}

TEST(EngineRun, StopsAtOnceWhenTheFirstChoiceIsTheStopId) {
  // Two equal logits everywhere (a zero embedding): the higher id, 1, wins.
  ModelConfig c = small_config();
  c.vocab_size = 2;
  WeightsBuilder b = random_model(c, {});
  b.f32("embedding", std::vector<float>(2 * 16, 0.0f));
  const RunOutput out = load_ok(b).run("what", kTools);
  // When the stop id wins the first step, the result has no ids and an empty text.
  EXPECT_TRUE(out.token_ids.empty());
  EXPECT_EQ(out.final_text, "");
}

TEST(EngineGenerate, UnguidedMatchesRunWithCompletionAndPromptLength) {
  const char* queries[] = {"what is the weather in Paris", "the", ""};
  const char* tool_lists[] = {kTools, "", "[{\"name\":\"get\"}]"};
  int complete = 0, cut = 0;
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    RandomModelOptions o;
    o.seed = seed;
    o.scale = 1.0f;
    const Engine e = load_ok(random_model(small_config(), o));
    for (const char* q : queries) {
      for (const char* tools : tool_lists) {
        const RunOutput run = e.run(q, tools);
        // Default options mean unguided decoding without an observer, which must reproduce run()
        // id for id.
        const Generation g = e.generate(q, tools, {});
        ASSERT_EQ(g.token_ids, run.token_ids) << "seed " << seed;
        EXPECT_EQ(g.final_text, run.final_text);
        EXPECT_FALSE(g.stopped);
        // Complete exactly when the stop id ended it before the length limit.
        if (g.complete) ++complete;
        // A cut run, one that never chose the stop id, must have used all max_dec_len steps. Runs
        // with an empty prompt return at once and are excluded.
        if (!g.complete && g.prompt_tokens > 0) {
          ++cut;
          EXPECT_EQ(g.token_ids.size(), e.max_dec_len());
        }
        const auto query_ids = e.tokenizer().encode(q);
        const auto tool_text = compact_json(replace_name_values(tools, inbound_pairs(parse_tools(tools))));
        const auto tool_ids = e.tokenizer().encode(tool_text);
        // The prompt length is 0 when both encodings are empty. Otherwise it is the built prompt's
        // size under the 64-id budget of small_config.
        const std::uint64_t want_prompt =
            query_ids.empty() && tool_ids.empty() ? 0 : build_prompt(query_ids, tool_ids, 64).size();
        EXPECT_EQ(g.prompt_tokens, want_prompt);
      }
    }
  }
  EXPECT_GT(complete, 0);
  EXPECT_GT(cut, 0);
}

TEST(EngineGenerate, ObserverStopsAfterTheIdItReturnsFalseFor) {
  ModelConfig c = small_config();
  c.max_dec_len = 10;
  RandomModelOptions o;
  o.scale = 1.0f;
  for (std::uint32_t seed = 1; seed <= 10; ++seed) {
    o.seed = seed;
    const Engine e = load_ok(random_model(c, o));
    const RunOutput full = e.run("what is the weather", kTools);
    // Seeds with fewer than 3 ids are skipped, so stopping at the third id is always reachable.
    if (full.token_ids.size() < 3) continue;
    for (std::size_t stop_at : {std::size_t{1}, std::size_t{3}}) {
      std::vector<std::uint32_t> seen;
      const StepObserver observer = [&](std::uint32_t id, const std::string&) {
        seen.push_back(id);
        // Returning false at the stop_at-th id still records that id. For stop_at=1, the first id
        // is kept and decoding ends.
        return seen.size() < stop_at;
      };
      GenerateOptions options;
      options.on_token = &observer;
      const Generation g = e.generate("what is the weather", kTools, options);
      EXPECT_TRUE(g.stopped);
      EXPECT_FALSE(g.complete);
      EXPECT_EQ(seen, g.token_ids);
      EXPECT_EQ(g.token_ids,
                std::vector<std::uint32_t>(full.token_ids.begin(), full.token_ids.begin() + stop_at));
    }
  }
}

// The guided loop written out: the whole allowed set at every step, the
// greatest logit + 0.0 among it (ties to the higher id), until the call closes.
std::vector<std::uint32_t> reference_guided(const Engine& engine, std::string_view query,
                                            std::string_view tools_json) {
  const Model& model = engine.model();
  const Tokenizer& tok = engine.tokenizer();
  // The guided path compacts the tool JSON first and hands the compacted text to encoded_prompt.
  // No name replacement is applied here, so this prompt can differ from the unguided one.
  const std::string compacted = compact_json(tools_json);
  const auto tools = parse_tools(compacted);
  auto cross = encoded_prompt(engine, query, tools, compacted);
  auto self = new_self_caches(model);
  std::vector<std::string> pieces;
  for (std::uint32_t id = 0; id < tok.vocab_size(); ++id) pieces.push_back(tok.token_piece(id));
  // The guide is built from every tokenizer piece, indexed by id.
  SchemaGuide guide = SchemaGuide::create(tools, GuideVocab::create(pieces));

  std::vector<std::uint32_t> ids;
  const std::size_t V = model.config().vocab_size;
  std::vector<float> logits(V);
  std::vector<std::uint64_t> allowed;
  DecodeWorkspace ws = DecodeWorkspace::create(model, cross.empty() ? 0 : cross[0].len);
  std::uint32_t x = 1;
  // The loop ends when the guide reports a complete call, when the length limit is reached, or
  // when nothing is allowed.
  for (std::uint64_t s = 0; s < engine.max_dec_len() && !guide.complete(); ++s) {
    decode_step(model, x, cross, self, logits.data(), ws);
    guide.allowed(allowed);
    std::optional<std::uint32_t> best;
    // allowed is a bitset of 64 ids per word. The scan stays inside both the model vocabulary and
    // the bitset's length.
    for (std::uint32_t i = 0; i < V && i < allowed.size() * 64; ++i) {
      if (!((allowed[i / 64] >> (i % 64)) & 1)) continue;
      // Adding 0.0f turns -0.0 into +0.0, so signed zeros tie and the higher id wins. NaNs keep
      // their order from total_less.
      if (!best || !total_less(logits[i] + 0.0f, logits[*best] + 0.0f)) best = i;
    }
    // An empty allowed set leaves no choice, so decoding stops without a complete call.
    if (!best) break;
    ids.push_back(*best);
    // Every id chosen from the allowed set must be accepted by the guide.
    EXPECT_TRUE(guide.advance(*best));
    x = *best;
  }
  return ids;
}

TEST(EngineGenerate, GuidedMatchesAPlainLoopAndOnlyCompletesFittingCalls) {
  // Pretty-printed on purpose: the guide finds tools with spaced name keys.
  const char* tool_lists[] = {
      kTools,
      "[{\"name\" : \"getWeather\", \"parameters\": {\"properties\": {\"city\": {\"type\": \"string\"},"
      " \"zone\": {\"enum\": [\"time\", \"Paris\"]}}, \"required\": [\"zone\"]}}]"};
  const char* queries[] = {"what is the weather in Paris", "the time"};
  int complete = 0, incomplete = 0;
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    RandomModelOptions o;
    o.seed = seed;
    o.scale = 1.0f;
    const Engine e = load_ok(random_model(small_config(), o));
    for (const char* q : queries) {
      for (const char* tools : tool_lists) {
        GenerateOptions options;
        options.schema_guided = true;
        const Generation g = e.generate(q, tools, options);
        ASSERT_EQ(g.token_ids, reference_guided(e, q, tools)) << "seed " << seed;
        // Incomplete: the length limit, or a text this vocabulary cannot
        // spell (it has no byte tokens and no piece for "a").
        if (!g.complete) {
          ++incomplete;
          continue;
        }
        ++complete;
        // A complete guided output must parse as JSON with exactly two members, "name" first.
        const auto call = parse_json(g.final_text);
        ASSERT_TRUE(call.has_value()) << g.final_text;
        ASSERT_EQ(call->members.size(), 2u);
        EXPECT_EQ(call->members[0].first, "name");
        // The caller's spelling comes back.
        const std::string& name = call->members[0].second.text;
        EXPECT_TRUE(name == "getWeather" || name == "get_time") << g.final_text;
      }
    }
  }
  EXPECT_GT(complete, 0);
  // Requiring both outcomes across the 40 seeds checks that completion depends on the model and is
  // not always reached.
  EXPECT_GT(incomplete, 0);
}

TEST(EngineGenerate, GuidedObserverStopsAndByteTokensBecomeTheirBytes) {
  // A vocabulary where the only way to write a name is byte by byte.
  std::string vocab = "<pad>\n<s>\n<r>\n<unk>\n<lead>\n<sep>\n";
  // Six control lines plus 256 byte tokens make 262 ids, matching vocab_size below. The name can
  // only be written byte by byte.
  for (int b = 0; b < 256; ++b) vocab += Tokenizer::byte_token(static_cast<unsigned char>(b)) + "\n";
  ModelConfig c = small_config();
  c.vocab_size = 262;
  c.max_dec_len = 64;
  const char* tools = "[{\"name\":\"caf\xC3\xA9\"}]";
  int complete = 0;
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    RandomModelOptions o;
    o.seed = seed;
    const Engine e = load_ok(random_model(c, o), vocab.c_str());
    GenerateOptions options;
    options.schema_guided = true;
    const Generation g = e.generate("coffee", tools, options);
    if (g.complete) {
      ++complete;
      // A complete call decodes the byte tokens into their bytes, giving the two-byte UTF-8 name.
      // Arguments are empty because the tool declares no parameters.
      EXPECT_EQ(g.final_text, "{\"name\":\"caf\xC3\xA9\",\"arguments\":{}}");
    }
    std::size_t calls = 0;
    // The counter returns false on the second call, so exactly two ids are kept, and they must be
    // the first two of the uncut run.
    const StepObserver stop_at_two = [&](std::uint32_t, const std::string&) { return ++calls < 2; };
    options.on_token = &stop_at_two;
    const Generation cut = e.generate("coffee", tools, options);
    EXPECT_TRUE(cut.stopped);
    EXPECT_FALSE(cut.complete);
    EXPECT_EQ(cut.token_ids, std::vector<std::uint32_t>(g.token_ids.begin(), g.token_ids.begin() + 2));
  }
  EXPECT_GT(complete, 0);
}

class Contrastive : public ::testing::Test {
 protected:
  // Sets the contrastive head's hidden width h and projection width p. The resulting embedding
  // dimension equals p.
  static Engine with_head(std::uint64_t h, std::uint64_t p, ModelConfig c = small_config()) {
    RandomModelOptions o;
    o.head_hidden = h;
    o.head_proj = p;
    return load_ok(random_model(c, o));
  }
};

TEST_F(Contrastive, EmbeddingsAreUnitLengthAndReproducible) {
  const Engine e = with_head(12, 6);
  EXPECT_EQ(e.contrastive_dim(), 6u);
  const auto a = e.encode_contrastive("what is the weather in Paris");
  ASSERT_TRUE(a.has_value());
  ASSERT_EQ(a->size(), 6u);
  float s = 0.0f;
  for (float v : *a) s += v * v;
  // The embedding is normalized to unit length, within float rounding.
  EXPECT_NEAR(s, 1.0f, 1e-5f);
  const auto b = e.encode_contrastive("what is the weather in Paris");
  EXPECT_EQ(std::memcmp(a->data(), b->data(), 6 * sizeof(float)), 0);
  // Empty or whitespace-only text gives an all-zero vector of the head's width, not a unit vector.
  EXPECT_EQ(*e.encode_contrastive(""), std::vector<float>(6, 0.0f));
  EXPECT_EQ(*e.encode_contrastive(" \n\t "), std::vector<float>(6, 0.0f));
}

TEST_F(Contrastive, EmptyProjectionGivesAnEmptyListNotNone) {
  const Engine e = with_head(4, 0);
  EXPECT_EQ(e.contrastive_dim(), 0u);
  const auto v = e.encode_contrastive("what");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->empty());
  // Asking for 10 results from 3 descriptions returns all 3. With no projection, each score is
  // -0.0 and the original order is kept.
  const auto ranked = e.rank_tools("what", {"a", "b", "c"}, 10);
  ASSERT_EQ(ranked.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ranked[i].index, i);
    EXPECT_TRUE(std::signbit(ranked[i].score));  // -0.0
  }
}

TEST_F(Contrastive, RankingIsStableDescendingAndTruncated) {
  const Engine e = with_head(12, 6);
  const std::vector<std::string> descs = {"the weather", "what is the weather in Paris", "",
                                          "the weather", "Paris"};
  const auto all = e.rank_tools("what is the weather in Paris", descs, 100);
  ASSERT_EQ(all.size(), descs.size());
  // The description identical to the query has a cosine score of about 1 and ranks first.
  EXPECT_EQ(all[0].index, 1u);  // identical to the query
  EXPECT_NEAR(all[0].score, 1.0f, 1e-5f);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1].score, all[i].score);
  // Identical descriptions score identically and keep index order.
  std::size_t pos0 = 0, pos3 = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].index == 0) pos0 = i;
    if (all[i].index == 3) pos3 = i;
  }
  EXPECT_EQ(all[pos0].score, all[pos3].score);
  EXPECT_EQ(pos3, pos0 + 1);
  const auto top2 = e.rank_tools("what is the weather in Paris", descs, 2);
  ASSERT_EQ(top2.size(), 2u);
  EXPECT_EQ(top2[0].index, all[0].index);
  EXPECT_EQ(top2[1].index, all[1].index);
  // A limit of 0, an empty description list, or an engine without a head each yield an empty
  // ranking.
  EXPECT_TRUE(e.rank_tools("what", descs, 0).empty());
  EXPECT_TRUE(e.rank_tools("what", {}, 5).empty());
  const Engine none = load_ok(random_model(small_config(), {}));
  EXPECT_TRUE(none.rank_tools("what", descs, 5).empty());
}

TEST_F(Contrastive, TextsLongerThanTheRotaryTableAreCutToIt) {
  ModelConfig c = small_config();
  // An encoder length of 4 limits texts to 4 positions, so anything longer is cut before encoding.
  c.max_enc_len = 4;
  c.max_dec_len = 2;
  const Engine e = with_head(8, 4, c);
  // Both encode to 4 tokens within the table; the longer one is cut there.
  const auto cut = e.encode_contrastive("what is the in Paris Paris Paris");
  const auto first = e.encode_contrastive("what is the in");
  ASSERT_TRUE(cut && first);
  EXPECT_EQ(*cut, *first);
}

}  // namespace
}  // namespace tarvix
