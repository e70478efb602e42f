// Cost of the constraint on the per-token path: bias() outside and during
// captures over an 8192-piece vocabulary (word pieces, BPE-like fragments,
// JSON punctuation with quotes) and 20 tools, against a plain per-piece walk.
#include <benchmark/benchmark.h>

#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "infer/constrained.h"

namespace tarvix {
namespace {

// Caps the vocabulary built by bench_index() and sizes every bias buffer, so piece ids run from 0
// to 8191.
constexpr std::size_t kVocab = 8192;

const std::vector<Tool>& bench_tools() {
  // Built once on first use and shared by every benchmark, so each decoder is created against the
  // same tools.
  static const std::vector<Tool> tools = [] {
    const std::vector<std::pair<std::string, std::vector<std::string>>> defs = {
        {"get_weather", {"city", "unit", "days"}},
        {"get_time", {"timezone", "format"}},
        {"get_stock_price", {"symbol", "exchange"}},
        {"get_news", {"topic", "country", "limit"}},
        {"get_directions", {"origin", "destination", "mode"}},
        {"send_email", {"to", "subject", "body", "cc"}},
        {"send_message", {"recipient", "text"}},
        {"set_alarm", {"time", "label", "repeat"}},
        {"set_timer", {"duration", "label"}},
        {"set_reminder", {"text", "time", "priority"}},
        {"create_event", {"title", "start", "end", "location", "attendees"}},
        {"create_note", {"title", "content"}},
        {"search_web", {"query", "num_results"}},
        {"search_contacts", {"name", "limit"}},
        {"play_music", {"song", "artist", "playlist", "shuffle"}},
        {"translate_text", {"text", "source_language", "target_language"}},
        {"convert_currency", {"amount", "from_currency", "to_currency"}},
        {"calculate", {"expression"}},
        {"book_restaurant", {"restaurant", "date", "time", "party_size"}},
        {"order_food", {"restaurant", "items", "delivery_address"}},
    };
    std::vector<Tool> out;
    // Each tool gets its name in both of the first two fields, its parameter list, and an empty
    // fourth field.
    for (const auto& [name, params] : defs) out.push_back(Tool{name, name, params, {}});
    return out;
  }();
  return tools;
}

// Deterministic vocabulary: fragments of the tool and parameter names (as a
// BPE vocabulary trained on tool calls would hold), JSON punctuation, and
// random word-like pieces with and without a leading space.
const std::shared_ptr<const PieceIndex>& bench_index() {
  // Built once and shared, so every decoder and the plain walk see the same piece ids.
  static const std::shared_ptr<const PieceIndex> index = [] {
    std::set<std::string> seen;
    std::vector<std::string> pieces;
    auto add = [&](const std::string& p) {
      // Keeps only the first occurrence of a piece and ignores everything past kVocab, so ids stay
      // dense and in insertion order.
      if (pieces.size() < kVocab && seen.insert(p).second) pieces.push_back(p);
    };
    // The JSON punctuation and key fragments go in first, so they take the lowest ids.
    for (const char* p : {"", "{", "}", "\"", "\":", "\":\"", "\",\"", "\",", "\"}", "\"}}", "{\"", ":{\"",
                          "name", "arguments", ":", ",", "[", "]", "_", " "}) {
      add(p);
    }
    for (const Tool& t : bench_tools()) {
      std::vector<std::string> words = t.params;
      words.push_back(t.snake_name);
      for (const std::string& w : words) {
        for (std::size_t i = 0; i < w.size(); ++i) {
          // Every substring of one to six bytes: "city" gives 4 + 3 + 2 + 1 = 10 pieces, while
          // "timezone" gives 8 + 7 + 6 + 5 + 4 + 3 = 33.
          for (std::size_t n = 1; n <= 6 && i + n <= w.size(); ++n) add(w.substr(i, n));
        }
        // The word closed by a quote, a key colon or a separator, so one piece can both finish and
        // close a capture.
        add(w + "\"");
        add(w + "\":");
        add(w + "\",\"");
      }
    }
    // A fixed seed makes the random pieces, and so every id, the same on each run.
    std::mt19937 rng(7);
    const std::string letters = "etaoinshrdlucmfwypvbgkqjxz";
    // Duplicates are dropped by add(), so the loop keeps drawing until 8192 distinct pieces exist.
    while (pieces.size() < kVocab) {
      std::string w;
      const bool space = rng() % 2 == 0;
      if (space) w += ' ';
      const std::size_t len = 1 + rng() % 8;
      for (std::size_t i = 0; i < len; ++i) {
        // Skewed toward frequent letters, like real text.
        const std::size_t a = rng() % letters.size(), b = rng() % letters.size();
        // The smaller of two uniform draws picks index k with chance (51 - 2k) / 676: 'e' about
        // 7.5%, 'z' 1 in 676.
        w += letters[std::min(a, b)];
      }
      if (rng() % 16 == 0) w += "\"";
      // About 1 in 16 pieces ends in a quote and 1 in 32 starts with an underscore, placed before
      // any leading space.
      if (rng() % 32 == 0) w = "_" + w;
      add(w);
    }
    std::vector<std::pair<std::uint32_t, std::string>> pairs;
    // Each piece's id is its position in insertion order.
    for (std::size_t i = 0; i < pieces.size(); ++i) pairs.emplace_back(static_cast<std::uint32_t>(i), pieces[i]);
    return PieceIndex::create(pairs);
  }();
  return index;
}

ConstrainedDecoder decoder_after(std::string_view text) {
  auto dec = ConstrainedDecoder::create(bench_tools(), bench_index());
  // Feeds the text one byte at a time to put the decoder in the state it would reach after
  // emitting it.
  for (const char c : text) dec.advance(static_cast<std::uint8_t>(c));
  return dec;
}

void run_bias(benchmark::State& state, std::string_view text) {
  // Setup stays outside the timed loop, and the buffer is reused, so only fill_bias() is measured.
  const ConstrainedDecoder dec = decoder_after(text);
  std::vector<float> out(kVocab);
  for (auto _ : state) {
    dec.fill_bias(out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
    // Makes the writes into the buffer count as observed, so the compiler cannot drop them.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BiasOutsideCapture(benchmark::State& state) { run_bias(state, "{\"na"); }
void BM_BiasNameStart(benchmark::State& state) { run_bias(state, "{\"name\":\""); }
// Only five tools share the "get_" prefix, so the walk narrows compared with the empty name.
void BM_BiasNamePrefix(benchmark::State& state) { run_bias(state, "{\"name\":\"get_"); }
void BM_BiasArgumentKey(benchmark::State& state) {
  // Inside the arguments object of create_event, whose keys are title, start, end, location and
  // attendees.
  run_bias(state, "{\"name\":\"create_event\",\"arguments\":{\"");
}

// bias() with its allocation, as a caller that does not reuse a buffer sees it.
void BM_BiasNameStartAllocating(benchmark::State& state) {
  const ConstrainedDecoder dec = decoder_after("{\"name\":\"");
  // bias() returns a fresh vector on each call, so its allocation is part of the time.
  for (auto _ : state) benchmark::DoNotOptimize(dec.bias(kVocab));
  state.SetItemsProcessed(state.iterations());
}

// The plain walk of every piece through the name trie, for comparison.
void BM_PlainWalkNameStart(benchmark::State& state) {
  const ConstrainedDecoder dec = decoder_after("{\"name\":\"");
  const Trie& trie = dec.name_trie();
  const auto& table = bench_index()->piece_table();
  std::vector<float> out(kVocab);
  for (auto _ : state) {
    std::size_t allowed = 0;
    for (std::size_t t = 0; t < kVocab; ++t) {
      std::uint32_t node = 0;
      bool ok = true;
      // Each piece is walked from the root: a quote ends it and allows it only on a complete name,
      // a missing child rejects it, and a piece that runs out is an allowed prefix; "get_" passes,
      // "xyz" fails.
      for (const char c : table[t]) {
        if (c == '"') {
          ok = trie.terminal(node);
          break;
        }
        node = trie.child(node, static_cast<std::uint8_t>(c));
        if (node == Trie::kNone) {
          ok = false;
          break;
        }
      }
      out[t] = ok ? 0.0f : kDisallowed;
      // The count is kept and passed to DoNotOptimize so the loop's result is used.
      allowed += ok;
    }
    benchmark::DoNotOptimize(allowed);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// Once per engine.
void BM_PieceIndexCreate(benchmark::State& state) {
  const auto& table = bench_index()->piece_table();
  std::vector<std::pair<std::uint32_t, std::string>> pairs;
  for (std::size_t i = 0; i < table.size(); ++i) pairs.emplace_back(static_cast<std::uint32_t>(i), table[i]);
  // Rebuilds the whole index from the same 8192 pairs on each iteration.
  for (auto _ : state) benchmark::DoNotOptimize(PieceIndex::create(pairs));
}

// Once per request.
void BM_DecoderCreate(benchmark::State& state) {
  const auto& index = bench_index();
  for (auto _ : state) benchmark::DoNotOptimize(ConstrainedDecoder::create(bench_tools(), index));
}

BENCHMARK(BM_BiasOutsideCapture)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BiasNameStart)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BiasNamePrefix)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BiasArgumentKey)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BiasNameStartAllocating)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainWalkNameStart)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PieceIndexCreate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecoderCreate)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarvix
