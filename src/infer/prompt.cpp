// Byte scanners around the model: caller tool names <-> snake case in the
// "name" values, whitespace compaction of the tool text, and removal of the
// leading piece of id 4 from the decoded output; the encoder's id list. None
// of them can fail.
#include "infer/prompt.h"

#include <algorithm>
#include <unordered_map>

#include "infer/json_scan.h"
#include "infer/token_ids.h"

namespace tarvix {
namespace {

// Matching the key with its quotes keeps keys such as "username" from matching.
constexpr std::string_view kNameKey = "\"name\"";

}  // namespace

// Tools already in snake case give no pair, so when every tool is, replace_name_values returns the
// text unchanged.
NamePairs inbound_pairs(const std::vector<Tool>& tools) {
  NamePairs pairs;
  for (const Tool& t : tools) {
    if (t.name != t.snake_name) pairs.emplace_back(t.name, t.snake_name);
  }
  return pairs;
}

NamePairs outbound_pairs(const std::vector<Tool>& tools) {
  NamePairs pairs;
  for (const Tool& t : tools) {
    if (t.name != t.snake_name) pairs.emplace_back(t.snake_name, t.name);
  }
  return pairs;
}

// Copies `text`, swapping each string value after a "name" key whose exact text is a from-text;
// for example `"name" : "getWeather"` with the pair (getWeather, get_weather) becomes
// `"name":"get_weather"`. Bytes are copied lazily from `c`, so unmatched stretches are appended in
// one piece.
std::string replace_name_values(std::string_view text, const NamePairs& pairs) {
  if (pairs.empty()) return std::string(text);
  // from -> to, the first pair in list order winning for equal from-texts.
  std::unordered_map<std::string_view, std::string_view> lookup;
  lookup.reserve(pairs.size());
  for (const auto& p : pairs) lookup.emplace(p.first, p.second);

  const std::size_t n = text.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;  // scan position
  std::size_t c = 0;  // first byte not yet copied
  while (i < n) {
    if (text.compare(i, kNameKey.size(), kNameKey) != 0) {
      ++i;
      continue;
    }
    out.append(text, c, i - c);
    out.append(kNameKey);
    // Whitespace around the colon is dropped, whatever the value turns out to be.
    std::size_t j = skip_ascii_space(text, i + kNameKey.size());
    if (j < n && text[j] == ':') {
      out.push_back(':');
      ++j;
    }
    j = skip_ascii_space(text, j);
    // Nothing but space after the key: the output ends with the key (and colon), and the trailing
    // space is dropped.
    if (j >= n) {
      c = n;
      break;
    }
    // A non-string value is not replaced; the scan resumes at it, and the space skipped before it
    // is not copied because `c` moves too.
    if (text[j] != '"') {
      c = i = j;
      continue;
    }
    // A string value; escapes are compared and copied as written.
    const std::size_t k = find_unescaped_quote(text, j + 1);
    const bool closed = k != std::string_view::npos;
    // An unclosed string runs to the end of the text and gets no closing quote in the output.
    const std::size_t value_end = closed ? k : n;
    const std::string_view value = text.substr(j + 1, value_end - (j + 1));
    out.push_back('"');
    const auto hit = lookup.find(value);
    out.append(hit != lookup.end() ? hit->second : value);
    if (closed) {
      out.push_back('"');
      c = i = k + 1;
    } else {
      c = i = n;
    }
  }
  out.append(text, c, n - c);
  return out;
}

// Drops ASCII space outside strings, with `string.closes` deciding which quote ends a string: `{
// "a" : "b c" }` becomes `{"a":"b c"}`.
std::string compact_json(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  StringScan string;
  for (const char ch : text) {
    if (!in_string) {
      if (is_ascii_space(ch)) continue;
      if (ch == '"') in_string = true;
      out.push_back(ch);
      continue;
    }
    out.push_back(ch);
    if (string.closes(ch)) in_string = false;
  }
  return out;
}

std::string remove_leading_piece(std::string text, const Tokenizer& tokenizer) {
  // A vocabulary of four or fewer entries has no id 4, so nothing is removed.
  if (tokenizer.vocab_size() <= kLeadingPieceId) return text;
  const std::string piece = tokenizer.token_piece(kLeadingPieceId);
  // An empty piece would match any text, so it is skipped; the piece is removed at most once.
  if (!piece.empty() && text.compare(0, piece.size(), piece) == 0) text.erase(0, piece.size());
  return text;
}

std::vector<std::uint32_t> build_prompt(const std::vector<std::uint32_t>& q,
                                        const std::vector<std::uint32_t>& t,
                                        std::uint64_t max_len) {
  // Reserving two places keeps room for the separator and at least one tool id. With max_len 10,
  // 12 query ids and 3 tool ids: nq = 8, nt = min(10 - 9, 3) = 1, giving 10 ids.
  const std::uint64_t nq = std::min<std::uint64_t>(max_len < 2 ? 0 : max_len - 2, q.size());
  // The inner min keeps the subtraction from wrapping when max_len is smaller than nq + 1.
  const std::uint64_t nt = std::min<std::uint64_t>(max_len - std::min(max_len, nq + 1), t.size());
  std::vector<std::uint32_t> prompt;
  prompt.reserve(nq + 1 + nt);
  prompt.insert(prompt.end(), q.begin(), q.begin() + static_cast<std::ptrdiff_t>(nq));
  prompt.push_back(kSeparatorId);
  prompt.insert(prompt.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(nt));
  return prompt;
}

std::string prompt_tool_text(std::string_view tools_json, const std::vector<Tool>& tools) {
  return compact_json(replace_name_values(tools_json, inbound_pairs(tools)));
}

std::vector<std::uint32_t> encode_prompt(const Tokenizer& tokenizer, std::string_view query,
                                         std::string_view tool_text, std::uint64_t max_enc_len) {
  const std::vector<std::uint32_t> q = tokenizer.encode(query);
  const std::vector<std::uint32_t> t = tokenizer.encode(tool_text);
  if ((q.empty() && t.empty()) || max_enc_len == 0) return {};
  return build_prompt(q, t, max_enc_len);
}

std::string call_text(const Tokenizer& tokenizer, const std::vector<std::uint32_t>& ids,
                      const std::vector<Tool>& tools) {
  // The leading piece is removed before names are restored, so the replacement sees the text
  // without it.
  std::string raw = remove_leading_piece(tokenizer.decode(ids), tokenizer);
  return replace_name_values(raw, outbound_pairs(tools));
}

void clamp_ids(std::vector<std::uint32_t>& ids, std::uint64_t vocab_size) {
  for (std::uint32_t& id : ids) {
    // Out-of-range ids are replaced in place, not dropped, so positions and length stay the same.
    if (id >= vocab_size) id = kUnknownId;
  }
}

}  // namespace tarvix
