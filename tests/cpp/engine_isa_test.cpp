// Whole requests and contrastive embeddings with the vector kernels forced
// off and on: every path must give the same ids, text and embedding bits.
// Random models of the small test shape and of awkward widths (vocabulary
// not a multiple of 16, odd head width, one key/value head).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/kernels.h"
#include "infer/engine.h"
#include "weights_fixture.h"

namespace tarvix {
namespace {

using testing_fixture::random_model;
using testing_fixture::RandomModelOptions;

// Greedy vocabulary; ids are line numbers (pieces for names, keys, text).
const char* const kVocab =
    "<pad>\n<s>\n<r>\n<unk>\n<lead>\n<sep>\n"  // 0..5
    "{\"name\":\"\nget_weather\nget_time\nget\n_\nweather\ntime\n\"\n"  // 6..13
    "\",\"arguments\":{\"\ncity\n\":\"\nParis\n\"}}\n"               // 14..18
    "\xE2\x96\x81what\n\xE2\x96\x81is\n\xE2\x96\x81the\n\xE2\x96\x81in\n\xE2\x96\x81Paris\n"  // 19..23
    "}\n{\n,\n:\nname\ntype\nproperties\nobject\nstring\n\xE2\x96\x81\ngot\nzone\n\"}\n[\n]\n";  // 24..39

const char* const kTools =
    "[{\"name\":\"getWeather\",\"parameters\":{\"type\":\"object\","
    "\"properties\":{\"city\":{\"type\":\"string\"}}}},"
    "{\"name\":\"get_time\",\"parameters\":{\"properties\":{\"zone\":{}}}}]";

struct Outcome {
  std::vector<std::vector<std::uint32_t>> ids;
  std::vector<std::string> texts;
  std::vector<float> embeddings;
};

Outcome run_all(const Engine& e) {
  Outcome o;
  for (const char* q : {"what is the weather in Paris", "the", "Paris Paris is"}) {
    for (const char* tools : {kTools, ""}) {
      const RunOutput out = e.run(q, tools);
      o.ids.push_back(out.token_ids);
      o.texts.push_back(out.final_text);
    }
    const auto emb = e.encode_contrastive(q);
    if (emb) o.embeddings.insert(o.embeddings.end(), emb->begin(), emb->end());
  }
  return o;
}

ModelConfig shape(int which) {
  ModelConfig c;
  c.num_encoder_layers = 2;
  c.num_decoder_layers = 2;
  c.vocab_size = 40;
  c.max_enc_len = 64;
  c.max_dec_len = 40;
  if (which == 0) {  // head_dim 16, grouped heads, SwiGLU feed-forward
    c.d_model = 64;
    c.num_heads = 4;
    c.num_kv_heads = 2;
    c.ffn_dim = 96;
    c.no_feedforward = false;
    c.activation = Activation::SwiGlu;
  } else {  // head_dim 7 (odd, below a vector), one kv head, no feed-forward
    c.d_model = 35;
    c.num_heads = 5;
    c.num_kv_heads = 1;
    c.vocab_size = 37;
  }
  return c;
}

TEST(EngineIsa, RequestsAndEmbeddingsAreIdenticalOnEveryPath) {
  const Isa saved = kernel_isa();
  for (int which = 0; which < 2; ++which) {
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      RandomModelOptions o;
      o.seed = seed;
      o.prequantized = seed % 2 == 0;
      o.scale = 1.0f;
      o.head_hidden = 12;
      o.head_proj = 6;
      auto st = SafeTensors::parse(random_model(shape(which), o).build());
      ASSERT_TRUE(st.ok());
      auto loaded = Engine::create(st.take(), Tokenizer::from_vocab_text(kVocab));
      ASSERT_TRUE(loaded.ok()) << loaded.error().message;
      const Engine e = loaded.take();

      ASSERT_TRUE(set_kernel_isa(Isa::Scalar));
      const Outcome want = run_all(e);
      std::size_t generated = 0;
      for (const auto& ids : want.ids) generated += ids.size();
      EXPECT_GT(generated, 0u) << "no request generated anything; the comparison would be empty";
      EXPECT_FALSE(want.embeddings.empty());
      for (Isa isa : {Isa::Avx2, Isa::Avx512}) {
        if (!set_kernel_isa(isa)) continue;
        const Outcome got = run_all(e);
        EXPECT_EQ(got.ids, want.ids) << isa_name(isa) << " shape " << which << " seed " << seed;
        EXPECT_EQ(got.texts, want.texts) << isa_name(isa);
        ASSERT_EQ(got.embeddings.size(), want.embeddings.size());
        EXPECT_EQ(std::memcmp(got.embeddings.data(), want.embeddings.data(), want.embeddings.size() * sizeof(float)),
                  0)
            << isa_name(isa) << " shape " << which << " seed " << seed;
      }
    }
  }
  set_kernel_isa(saved);
}

}  // namespace
}  // namespace tarvix
