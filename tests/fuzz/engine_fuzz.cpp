// libFuzzer entry for engine construction from arbitrary container bytes:
// parse, read the configuration, and (when its sizes are small enough to keep
// one case fast) build the Engine with a fixed small vocabulary and run one
// request, one streamed request and the contrastive path on it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "infer/engine.h"
#include "infer/loader.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Ids 0-5 are the fixed ids; the rest spell a little JSON and a few words.
constexpr char kVocab[] =
    "<pad>\n</s>\n<s>\n<unk>\n<lead>\n<sep>\n{\n}\n\"\n:\n,\nname\narguments\n"
    "get_weather\ncity\n\xE2\x96\x81weather\n\xE2\x96\x81in\n\xE2\x96\x81Paris\na\nb\n";
constexpr char kTools[] =
    R"([{"name":"getWeather","parameters":{"properties":{"city":{}}}},{"name":"x"}])";

// Bounds on what one case may allocate and compute.
bool small_enough(const tarvix::ModelConfig& c) {
  return c.d_model <= 64 && c.num_heads <= 16 && c.num_kv_heads <= 16 &&
         c.num_encoder_layers <= 2 && c.num_decoder_layers <= 2 && c.vocab_size <= 256 &&
         c.max_enc_len <= 64 && c.max_dec_len <= 16 && (c.no_feedforward || c.ffn_dim <= 128);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  auto parsed = tarvix::SafeTensors::parse(std::vector<std::uint8_t>(bytes, bytes + size));
  if (!parsed.ok()) return 0;
  if (!small_enough(tarvix::config_from_metadata(parsed.value()))) return 0;
  auto engine = tarvix::Engine::create(parsed.take(), tarvix::Tokenizer::from_vocab_text(kVocab));
  if (!engine.ok()) {
    check(!engine.error().message.empty());
    return 0;
  }
  const tarvix::Engine& e = engine.value();

  std::vector<std::uint32_t> seen;
  const tarvix::TokenObserver observer = [&seen](std::uint32_t id, const std::string&) {
    seen.push_back(id);
  };
  const tarvix::RunOutput out = e.run("weather in Paris", kTools, &observer);
  check(out.token_ids == seen);
  check(out.token_ids.size() <= e.max_dec_len());
  for (const std::uint32_t id : out.token_ids) check(id != 1);
  check(e.run("weather in Paris", kTools).final_text == out.final_text);

  const auto embedding = e.encode_contrastive("Paris weather");
  if (embedding) check(embedding->size() == e.contrastive_dim());
  else check(e.contrastive_dim() == 0);
  const auto ranked = e.rank_tools("weather", {"a", "weather in Paris", ""}, 2);
  check(ranked.size() <= 2);
  return 0;
}
