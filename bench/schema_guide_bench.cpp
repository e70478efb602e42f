// Cost of the schema guide beside one decoder step of the shipped demo model:
// the full allowed set at every step of typical calls (vocabularies of 1,536
// and 8,192 pieces, 3 and 20 tools), the guided choice as generation takes it
// (the model's own choice checked first), the per-request setup and the
// per-engine tables. Each per-step figure carries its ratio to the decoder
// step as the counter "of_step". Times are the thread's CPU time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/model.h"
#include "infer/engine.h"
#include "infer/prompt.h"
#include "infer/schema_guide.h"
#include "infer/tools.h"

namespace tarvix {
namespace {

// Seconds of CPU time of this thread: the machine is shared, and wall time
// would count the time other processes hold the core.
double cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

const std::string kDemo = std::string(TARVIX_SOURCE_DIR) + "/models/demo/";

const Engine& demo_engine() {
  static const Engine engine = [] {
    const std::string w = slurp(kDemo + "weights.safetensors");
    auto st = SafeTensors::parse(std::vector<std::uint8_t>(w.begin(), w.end()));
    if (!st.ok()) std::abort();
    auto e = Engine::create(st.take(), Tokenizer::from_vocab_text(slurp(kDemo + "vocab.txt")));
    if (!e.ok()) std::abort();
    return e.take();
  }();
  return engine;
}

// The demo catalogue, compacted, cut to its first n tools.
std::string tools_json(std::size_t n) {
  const auto all = parse_json(slurp(kDemo + "tools.json"));
  if (!all || all->items.size() < n) std::abort();
  JsonValue cut = *all;
  cut.items.resize(n);
  return compact_text(cut);
}

// Typical calls to the first three catalogue tools.
const std::vector<std::string>& calls() {
  static const std::vector<std::string> c = {
      R"({"name":"get_weather","arguments":{"city":"San Francisco","unit":"celsius"}})",
      R"({"name":"get_forecast","arguments":{"city":"Paris","days":5}})",
      "{\"name\":\"get_air_quality\",\"arguments\":{\"city\":\"S\xC3\xA3o Paulo \\u2014 Brazil\"}}",
  };
  return c;
}

// One decoder step of the demo model after a prompt of the query and the
// 20-tool list, measured once per process (the median of 304 steps).
double decoder_step_seconds() {
  static const double seconds = [] {
    const Engine& e = demo_engine();
    const Model& model = e.model();
    const Tokenizer& tok = e.tokenizer();
    const std::string tools = tools_json(20);
    const auto prompt = build_prompt(tok.encode("what's the weather in Paris"), tok.encode(tools),
                                     model.config().max_enc_len);
    auto cross = new_cross_caches(model, prompt.size());
    encode(model, prompt.data(), prompt.size(), cross);
    DecodeWorkspace ws = DecodeWorkspace::create(model, prompt.size());
    std::vector<float> logits(model.config().vocab_size);
    std::vector<double> times;
    // Rounds of 16 steps from position 0, as the first steps of a call.
    for (int round = 0; round < 19; ++round) {
      auto self = new_self_caches(model);
      for (int step = 0; step < 16; ++step) {
        const double t0 = cpu_now();
        decode_step(model, 1, cross, self, logits.data(), ws);
        times.push_back(cpu_now() - t0);
      }
    }
    std::nth_element(times.begin(), times.begin() + 150, times.end());
    return times[150];
  }();
  return seconds;
}

// The demo vocabulary's pieces, grown to `size` with pieces a BPE vocabulary
// trained on tool calls would hold: fragments of the catalogue's names and
// keys, JSON punctuation runs, and word-like pieces with and without a space.
std::vector<std::string> pieces_of_size(std::size_t size) {
  const Tokenizer& tok = demo_engine().tokenizer();
  std::vector<std::string> pieces;
  std::set<std::string> seen;
  for (std::uint32_t id = 0; id < tok.vocab_size() && pieces.size() < size; ++id) {
    pieces.push_back(tok.token_piece(id));
    seen.insert(pieces.back());
  }
  auto add = [&](const std::string& p) {
    if (pieces.size() < size && !p.empty() && seen.insert(p).second) pieces.push_back(p);
  };
  for (const Tool& t : parse_tools(tools_json(55))) {
    std::vector<std::string> words = t.params;
    words.push_back(t.snake_name);
    for (const std::string& w : words) {
      for (std::size_t i = 0; i < w.size(); ++i) {
        for (std::size_t n = 2; n <= 8 && i + n <= w.size(); ++n) add(w.substr(i, n));
      }
      add("\"" + w + "\":");
      add(w + "\",\"");
    }
  }
  std::mt19937 rng(7);
  const std::string letters = "etaoinshrdlucmfwypvbgkqjxz";
  while (pieces.size() < size) {
    std::string w;
    if (rng() % 2 == 0) w += ' ';
    const std::size_t len = 1 + rng() % 8;
    for (std::size_t i = 0; i < len; ++i) {
      const std::size_t a = rng() % letters.size(), b = rng() % letters.size();
      w += letters[std::min(a, b)];
    }
    if (rng() % 16 == 0) w += "\"";
    if (rng() % 32 == 0) w += "\",\"";
    add(w);
  }
  return pieces;
}

struct Setup {
  std::shared_ptr<const GuideVocab> vocab;
  std::vector<Tool> tools;
  std::vector<std::vector<std::uint32_t>> call_ids;  // each call, longest-match ids
  std::size_t steps = 0;
};

const Setup& setup(std::size_t vocab_size, std::size_t n_tools) {
  static std::map<std::pair<std::size_t, std::size_t>, Setup> cache;
  Setup& s = cache[{vocab_size, n_tools}];
  if (s.vocab) return s;
  const std::vector<std::string> pieces = pieces_of_size(vocab_size);
  s.vocab = GuideVocab::create(pieces);
  s.tools = parse_tools(tools_json(n_tools));
  for (const std::string& call : calls()) {
    std::vector<std::uint32_t> ids;
    std::size_t pos = 0;
    while (pos < call.size()) {
      std::uint32_t best = 0;
      std::size_t best_len = 0;
      for (std::uint32_t id = kControlIds; id < s.vocab->size(); ++id) {
        const std::string& b = s.vocab->bytes(id);
        if (b.size() > best_len && call.compare(pos, b.size(), b) == 0) {
          best = id;
          best_len = b.size();
        }
      }
      if (best_len == 0) std::abort();
      ids.push_back(best);
      pos += best_len;
    }
    s.steps += ids.size() + 1;  // and the stop step
    s.call_ids.push_back(std::move(ids));
  }
  return s;
}

// The time of a benchmark iteration is that of all steps of the three calls;
// the counters give it per step and as a share of one decoder step.
void report(benchmark::State& state, double seconds, std::size_t steps) {
  const double per_step = seconds / static_cast<double>(steps);
  state.counters["us_per_step"] = per_step * 1e6;
  state.counters["of_step"] = per_step / decoder_step_seconds();
  state.counters["steps"] = static_cast<double>(steps);
}

// Replays the three calls, timing `step(guide, id)` for every id and
// `last(guide)` at the end (the step whose only choice is the stop id).
template <typename Step, typename Last>
void replay(benchmark::State& state, Step step, Last last) {
  const Setup& s = setup(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  double total = 0;
  for (auto _ : state) {
    double seconds = 0;
    for (const auto& ids : s.call_ids) {
      SchemaGuide guide = SchemaGuide::create(s.tools, s.vocab);
      const double t0 = cpu_now();
      for (const std::uint32_t id : ids) {
        if (!step(guide, id)) state.SkipWithError("call refused");
      }
      last(guide);
      seconds += cpu_now() - t0;
    }
    state.SetIterationTime(seconds);
    total += seconds;
  }
  report(state, total / static_cast<double>(state.iterations()), s.steps);
}

// The full allowed set at every step of the three calls.
void BM_MaskPerStep(benchmark::State& state) {
  std::vector<std::uint64_t> words;
  replay(
      state,
      [&](SchemaGuide& guide, std::uint32_t id) {
        guide.allowed(words);
        return ((words[id / 64] >> (id % 64)) & 1) && guide.advance(id);
      },
      [&](SchemaGuide& guide) {
        guide.allowed(words);
        benchmark::DoNotOptimize(words.data());
      });
}

// What generation pays when the model's choice fits: one check of that id.
void BM_ChoiceCheckPerStep(benchmark::State& state) {
  replay(
      state, [](SchemaGuide& guide, std::uint32_t id) { return guide.allows(id) && guide.advance(id); },
      [](SchemaGuide& guide) { benchmark::DoNotOptimize(guide.allows(kStartStopId)); });
}

// Once per request: reading the tool list and compiling its schemas.
void BM_RequestSetup(benchmark::State& state) {
  const Setup& s = setup(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const std::string json = tools_json(static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    SchemaGuide guide = SchemaGuide::create(parse_tools(json), s.vocab);
    benchmark::DoNotOptimize(guide.complete());
  }
}

// Once per engine.
void BM_GuideVocabCreate(benchmark::State& state) {
  const std::vector<std::string> pieces = pieces_of_size(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(GuideVocab::create(pieces));
}

void BM_DecoderStep(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(decoder_step_seconds());
}

void sizes(benchmark::internal::Benchmark* b) {
  for (const int v : {1536, 8192}) {
    for (const int t : {3, 20}) b->Args({v, t});
  }
}

BENCHMARK(BM_DecoderStep)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MaskPerStep)->Apply(sizes)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChoiceCheckPerStep)->Apply(sizes)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RequestSetup)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GuideVocabCreate)->Arg(1536)->Arg(8192)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvix
