// Tokenizer throughput on a request-sized tool list: encode of a ~16 KB
// compact tool-list JSON text with a vocabulary of a few thousand pieces of
// that text, in greedy mode and in scored mode. Reports input bytes/s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "infer/tokenizer.h"

namespace {

// tool_list_json() stops adding tools only once the text reaches this many bytes, so the final
// text runs a little past 16 KB.
constexpr std::size_t kTextBytes = 16 * 1024;
// The vocabulary target: the random sample is trimmed so that the characters, the 256 byte tokens
// and the sample together come to about this many lines.
constexpr std::size_t kVocabEntries = 4000;

// Compact JSON tool list, the shape the prompt builder feeds to encode.
std::string tool_list_json() {
  static const char* const kVerbs[] = {"get", "set", "create", "delete", "list", "search",
                                       "update", "send", "book", "cancel", "convert", "play"};
  static const char* const kNouns[] = {"weather_forecast", "calendar_event", "email_message",
                                       "flight_ticket", "hotel_room", "currency_rate",
                                       "music_track", "reminder", "contact", "note", "timer",
                                       "restaurant_table", "stock_quote", "news_article"};
  static const char* const kWords[] = {"the", "a", "for", "of", "to", "and", "given", "user",
                                       "current", "date", "time", "city", "name", "value",
                                       "optional", "required", "number", "list", "returns",
                                       "specified", "in", "format", "ISO", "8601", "e.g.",
                                       "Zürich", "café", "東京"};
  static const char* const kParams[] = {"city", "date", "time", "amount", "currency", "query",
                                        "limit", "recipient", "subject", "body", "title",
                                        "duration_minutes", "location", "guests", "language"};
  static const char* const kTypes[] = {"string", "integer", "number", "boolean"};
  // A fixed seed, so every run builds and encodes the same text.
  std::mt19937 rng(42);
  const auto pick = [&rng](const auto& list) {
    // `list` binds by reference to a whole array, so sizeof(list) / sizeof(list[0]) is that
    // array's element count.
    return std::string(list[rng() % (sizeof(list) / sizeof(list[0]))]);
  };
  const auto sentence = [&](int words) {
    std::string s;
    // Only the first word has no leading space, and the sentence ends with a period.
    for (int w = 0; w < words; ++w) s += (w ? " " : "") + pick(kWords);
    return s + ".";
  };
  std::string out = "[";
  // The size is checked only before each tool, so the last tool pushes the text past kTextBytes.
  for (int t = 0; out.size() < kTextBytes; ++t) {
    if (t) out += ",";
    out += "{\"name\":\"" + pick(kVerbs) + "_" + pick(kNouns) + "\",\"description\":\"" +
           sentence(8 + static_cast<int>(rng() % 10)) +
           "\",\"parameters\":{\"type\":\"object\",\"properties\":{";
    const int n_params = 1 + static_cast<int>(rng() % 4);
    for (int p = 0; p < n_params; ++p) {
      if (p) out += ",";
      out += "\"" + pick(kParams) + "\":{\"type\":\"" + pick(kTypes) + "\",\"description\":\"" +
             sentence(3 + static_cast<int>(rng() % 6)) + "\"}";
    }
    out += "},\"required\":[\"" + pick(kParams) + "\"]}}";
  }
  return out + "]";
}

// Vocabulary lines: every character of the normalised text, byte tokens, and
// a random sample of substrings (up to 8 bytes, cut at character
// boundaries) of its marker-separated words, with random scores.
std::string vocab_text(const std::string& text, bool scored) {
  const std::string norm = tarvix::Tokenizer::normalize(text);
  // A character starts at any byte that is not a UTF-8 continuation byte (10xxxxxx), and the end
  // of the text also counts as a boundary.
  const auto is_boundary = [&](std::size_t i) {
    return i == norm.size() || (static_cast<unsigned char>(norm[i]) & 0xC0) != 0x80;
  };
  std::set<std::string> chars;
  std::set<std::string> pieces;
  for (std::size_t i = 0; i < norm.size(); ++i) {
    if (!is_boundary(i)) continue;
    std::size_t end = i + 1;
    while (!is_boundary(end)) ++end;
    chars.insert(norm.substr(i, end - i));
    // Each piece is at least one byte longer than its first character, at most 8 bytes long, and
    // ends on a character boundary. For "city" this gives "ci", "cit", "city" and so on.
    for (std::size_t j = end + 1; j <= norm.size() && j - i <= 8; ++j) {
      if (is_boundary(j)) pieces.insert(norm.substr(i, j - i));
    }
  }
  std::vector<std::string> sample(pieces.begin(), pieces.end());
  std::mt19937 rng(7);
  // The shuffle uses seed 7. Keeping only the front of the shuffled list gives a random subset of
  // the pieces.
  std::shuffle(sample.begin(), sample.end(), rng);
  const std::size_t fixed = chars.size() + 256;
  // This guard keeps the unsigned subtraction from wrapping when the characters and byte tokens
  // alone reach kVocabEntries.
  sample.resize(std::min(sample.size(), kVocabEntries > fixed ? kVocabEntries - fixed : 0));

  std::vector<std::string> lines(chars.begin(), chars.end());
  for (int b = 0; b < 256; ++b) lines.push_back(tarvix::Tokenizer::byte_token(static_cast<unsigned char>(b)));
  lines.insert(lines.end(), sample.begin(), sample.end());
  // Scores come from the same generator that did the shuffle, and they are written only in scored
  // mode, after a tab.
  std::uniform_real_distribution<float> score(-12.0f, 0.0f);
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    if (scored) out += "\t" + std::to_string(score(rng));
    out += "\n";
  }
  return out;
}

void run_encode(benchmark::State& state, bool scored) {
  const std::string text = tool_list_json();
  // The vocabulary is built from the very text that is encoded, so its pieces match that text.
  const tarvix::Tokenizer tok = tarvix::Tokenizer::from_vocab_text(vocab_text(text, scored));
  std::size_t n_ids = 0;
  for (auto _ : state) {
    const std::vector<std::uint32_t> ids = tok.encode(text);
    // Only the id count from the last iteration is kept for the report.
    n_ids = ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  // Bytes processed is iterations times the text size, so the framework can report input bytes per
  // second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.counters["vocab"] = static_cast<double>(tok.vocab_size());
  state.counters["ids"] = static_cast<double>(n_ids);
}

void BM_EncodeGreedyToolList(benchmark::State& state) { run_encode(state, false); }
void BM_EncodeScoredToolList(benchmark::State& state) { run_encode(state, true); }

BENCHMARK(BM_EncodeGreedyToolList)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeScoredToolList)->Unit(benchmark::kMicrosecond);

}  // namespace
