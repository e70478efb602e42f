// Constrained decoding: the JSON follower traced byte by byte, the masks over
// small vocabularies whose ids are noted inline, and the indexed mask checked
// against a plain per-piece walk on random vocabularies and tool lists.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "infer/constrained.h"

namespace tarvix {
namespace {

using Pieces = std::vector<std::pair<std::uint32_t, std::string>>;

Pieces in_id_order(const std::vector<std::string>& texts) {
  Pieces out;
  // Id i is simply the position of the text in the list.
  for (std::size_t i = 0; i < texts.size(); ++i) out.emplace_back(static_cast<std::uint32_t>(i), texts[i]);
  return out;
}

Tool tool(std::string snake, std::vector<std::string> params) {
  // The one snake string fills both of the first two fields, and the last field is left empty.
  return Tool{snake, snake, std::move(params), {}};
}

void feed(ConstrainedDecoder& dec, std::string_view bytes) {
  // Each char is cast to uint8_t so that bytes such as 0xFF reach advance as values above 127, not
  // as negative chars.
  for (const char c : bytes) dec.advance(static_cast<std::uint8_t>(c));
}

std::set<std::uint32_t> allowed_ids(const std::vector<float>& bias) {
  std::set<std::uint32_t> out;
  for (std::size_t i = 0; i < bias.size(); ++i) {
    // Every entry must be exactly 0 or kDisallowed; any other value fails the test even if the set
    // of allowed ids would match.
    EXPECT_TRUE(bias[i] == 0.0f || bias[i] == kDisallowed) << i;
    if (bias[i] == 0.0f) out.insert(static_cast<std::uint32_t>(i));
  }
  return out;
}

// All zeros means no constraint: every id is left allowed.
bool all_zero(const std::vector<float>& bias) {
  for (const float v : bias) {
    if (v != 0.0f) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The plain walk every id's piece takes through the trie, one byte at a time.

std::size_t oracle_mask(const Trie& trie, std::uint32_t start, const std::vector<std::string>& table,
                        std::vector<float>& out) {
  // The plain walk starts with every id disallowed. A piece passes if its bytes before its first
  // quote stay in the trie, and, when a quote is reached, the node there is terminal. Bytes after
  // that quote are ignored. A piece with no quote passes even at a non-terminal node, and an empty
  // piece always passes. Ids at or past the table size stay disallowed.
  std::fill(out.begin(), out.end(), kDisallowed);
  std::size_t allowed = 0;
  for (std::size_t t = 0; t < out.size() && t < table.size(); ++t) {
    std::uint32_t node = start;
    bool ok = true;
    for (const char c : table[t]) {
      if (c == '"') {
        ok = trie.terminal(node);
        break;
      }
      // Worked example: from the node after "get_w", the piece "eat\"," walks e, a, t and then
      // meets a quote at a non-terminal node, so it is rejected.
      node = trie.child(node, static_cast<std::uint8_t>(c));
      if (node == Trie::kNone) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out[t] = 0.0f;
      ++allowed;
    }
  }
  return allowed;
}

std::vector<float> oracle_bias(const JsonTracker& tr, const Trie& name_trie,
                               const std::map<std::string, Trie>& param_tries,
                               const std::vector<std::string>& table, std::size_t V) {
  // Outside a name or key capture, or for a key of a tool with no param trie, the bias stays all
  // zeros.
  std::vector<float> out(V, 0.0f);
  const Trie* trie = nullptr;
  if (tr.capture == Capture::ToolName) {
    trie = &name_trie;
  } else if (tr.capture == Capture::ArgumentKey) {
    const auto it = param_tries.find(tr.tool_name);
    if (it == param_tries.end()) return out;
    trie = &it->second;
  } else {
    return out;
  }
  const std::uint32_t start = trie->walk(tr.capture_buf);
  // If the captured prefix has already left the trie, nothing is constrained.
  if (start == Trie::kNone) return out;
  // If no id fits, the mask is lifted entirely rather than forbidding every token.
  if (oracle_mask(*trie, start, table, out) == 0) std::fill(out.begin(), out.end(), 0.0f);
  return out;
}

// ---------------------------------------------------------------------------

TEST(Trie, InsertAndWalk) {
  Trie trie;
  // The root is node 0, and walking the empty string stays there.
  EXPECT_EQ(trie.walk(""), 0u);
  EXPECT_FALSE(trie.terminal(0));
  EXPECT_EQ(trie.walk("a"), Trie::kNone);  // a root with no children
  trie.insert("ab");
  trie.insert("abc");
  trie.insert("ab");  // again: no new nodes
  // The four nodes are the root plus a, b and c; the shared prefix and the repeated insert add
  // nothing.
  EXPECT_EQ(trie.nodes().size(), 4u);
  EXPECT_FALSE(trie.terminal(trie.walk("a")));
  EXPECT_TRUE(trie.terminal(trie.walk("ab")));
  EXPECT_TRUE(trie.terminal(trie.walk("abc")));
  EXPECT_EQ(trie.walk("abd"), Trie::kNone);
  EXPECT_EQ(trie.walk("abcd"), Trie::kNone);
  // Inserting the empty string marks the root itself terminal.
  trie.insert("");
  EXPECT_TRUE(trie.terminal(0));
}

TEST(ConstrainedDecoder, DisallowedValueBits) {
  std::uint32_t bits;
  std::memcpy(&bits, &kDisallowed, sizeof bits);
  // The exact bit pattern is pinned because the tests compare biases by equality and by memcmp,
  // not by value ranges.
  EXPECT_EQ(bits, 0xCE6E6B28u);
}

// TrackerState mirrors the tracker fields a step checks; the window is checked separately.
struct TrackerState {
  Capture capture;
  std::string capture_buf;
  std::string tool_name;
  std::uint64_t depth;
  std::uint64_t args_depth;
  bool in_arguments;
  bool in_string;
};

void expect_state(const JsonTracker& tr, const TrackerState& want) {
  EXPECT_EQ(tr.capture, want.capture);
  EXPECT_EQ(tr.capture_buf, want.capture_buf);
  EXPECT_EQ(tr.tool_name, want.tool_name);
  EXPECT_EQ(tr.depth, want.depth);
  EXPECT_EQ(tr.args_depth, want.args_depth);
  EXPECT_EQ(tr.in_arguments, want.in_arguments);
  EXPECT_EQ(tr.in_string, want.in_string);
  // The window never holds more than the latest 13 bytes.
  EXPECT_LE(tr.window.size(), 13u);
}

// The compact call {"name":"get_weather","arguments":{"city":"Paris"}} fed
// byte by byte. `quiet` steps are checked after every byte (nothing may
// happen part-way); the others after their last byte.
TEST(JsonTracker, WorkedTrace) {
  // Steps 2 to 4 and 7 to 9 show that bytes inside a capture, the closing quote included, never
  // enter the window, while value-string bytes do (step 14). Step 6 records depth 2 as args_depth,
  // which is kept after the braces close in steps 13 and 14.
  constexpr Capture N = Capture::None, T = Capture::ToolName, K = Capture::ArgumentKey;
  struct Step {
    const char* bytes;
    bool quiet;
    TrackerState want;
    const char* window;  // expected window after the step, if checked
  };
  const Step steps[] = {
      /* 1*/ {"{", false, {N, "", "", 1, 0, false, false}, "{"},
      /* 2*/ {"\"name\":\"", false, {T, "", "", 1, 0, false, false}, "{\"name\":\""},
      /* 3*/ {"get_weather", false, {T, "get_weather", "", 1, 0, false, false}, "{\"name\":\""},
      /* 4*/ {"\"", false, {N, "", "get_weather", 1, 0, false, false}, "{\"name\":\""},
      /* 5*/ {",\"arguments\":", true, {N, "", "get_weather", 1, 0, false, false}, nullptr},
      /* 6*/ {"{", false, {N, "", "get_weather", 2, 2, true, false}, "\"arguments\":{"},
      /* 7*/ {"\"", false, {K, "", "get_weather", 2, 2, true, false}, "arguments\":{\""},
      /* 8*/ {"city", false, {K, "city", "get_weather", 2, 2, true, false}, nullptr},
      /* 9*/ {"\"", false, {N, "", "get_weather", 2, 2, true, false}, "arguments\":{\""},
      /*10*/ {":\"", false, {N, "", "get_weather", 2, 2, true, true}, "guments\":{\":\""},
      /*11*/ {"Paris", true, {N, "", "get_weather", 2, 2, true, true}, nullptr},
      /*12*/ {"\"", false, {N, "", "get_weather", 2, 2, true, false}, nullptr},
      /*13*/ {"}", false, {N, "", "get_weather", 1, 2, false, false}, nullptr},
      /*14*/ {"}", false, {N, "", "get_weather", 0, 2, false, false}, ":{\":\"Paris\"}}"},
  };
  // The one-piece vocabulary does not matter here; only tracker state is checked.
  auto dec = ConstrainedDecoder::create({tool("get_weather", {"city", "unit"})}, in_id_order({"x"}));
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "step " << ++n);
    for (const char c : std::string_view(s.bytes)) {
      dec.advance(static_cast<std::uint8_t>(c));
      // Quiet steps are checked after every byte, so a trigger that fired part-way through would
      // show.
      if (s.quiet) expect_state(dec.tracker(), s.want);
    }
    expect_state(dec.tracker(), s.want);
    if (s.window) {
      EXPECT_EQ(dec.tracker().window, s.window);
    }
    // capturing() must agree with the capture field at every step.
    EXPECT_EQ(dec.capturing(), s.want.capture != Capture::None);
  }
}

// Tracker fields after feeding a whole text from a fresh decoder.
struct FeedCase {
  const char* name;
  std::string text;
  Capture capture;
  std::uint64_t depth;
  bool in_arguments;
  bool in_string;
  std::string tool_name;
};

TEST(JsonTracker, Table) {
  constexpr Capture N = Capture::None, T = Capture::ToolName, K = Capture::ArgumentKey;
  const FeedCase cases[] = {
      {"space before the name value: no capture", R"({"name": ")", N, 1, false, false, ""},
      {"space before the arguments brace: no arguments", R"({"arguments": {")", N, 2, false, false, ""},
      {"arguments trigger needs no name first", R"({"arguments":{")", K, 2, true, false, ""},
      {"name key directly in arguments is a key, then a value",
       R"({"name":"f","arguments":{"name":")", N, 2, true, true, "f"},
      {"nested name key inside arguments is no tool name",
       R"({"name":"f","arguments":{"user":{"name":")", N, 3, true, true, "f"},
      {"braces, commas and escaped quotes inside a value string",
       R"({"name":"f","arguments":{"city":"a{b,\"c}[\\",")", K, 2, true, false, "f"},
      {"string element of an array is not a string", R"({"name":"f","arguments":{"l":["{",)", N, 4, true, false, "f"},
      {"closing bracket does not leave arguments", R"({"name":"f","arguments":{"l":["}"],")", N, 1, true, false, "f"},
      {"key of a nested object is not captured", R"({"name":"f","arguments":{"o":{")", N, 3, true, false, "f"},
      {"comma-quote at args depth captures", R"({"name":"f","arguments":{"a":1,")", K, 2, true, false, "f"},
      {"depth never goes below zero", "}]}]{", N, 1, false, false, ""},
      {"backslash does not escape in a capture", R"({"name":"a\")", N, 1, false, false, "a\\"},
      {"invalid bytes of a name become U+FFFD", "{\"name\":\"a\xFF\xC3\"", N, 1, false, false,
       "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a second call replaces the tool name", R"([{"name":"a"},{"name":"b"},{"name":")", T, 2, false, false, "b"},
      {"leaving arguments re-enables the name trigger",
       R"({"name":"a","arguments":{"x":1}},{"name":")", T, 1, false, false, "a"},
  };
  for (const FeedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh decoder with no tools and no pieces runs only the tracker. Each text ends at the
    // state under test, so triggers must match the compact byte sequences exactly.
    auto dec = ConstrainedDecoder::create({}, Pieces{});
    feed(dec, c.text);
    const JsonTracker& tr = dec.tracker();
    EXPECT_EQ(tr.capture, c.capture);
    EXPECT_EQ(tr.depth, c.depth);
    EXPECT_EQ(tr.in_arguments, c.in_arguments);
    EXPECT_EQ(tr.in_string, c.in_string);
    EXPECT_EQ(tr.tool_name, c.tool_name);
    EXPECT_LE(tr.window.size(), 13u);
  }
}

// Vocabulary for the name and key masks (ids in comments).
const std::vector<std::string> kVocab = {
    "get",            // 0
    "get_",           // 1
    "get_t",          // 2
    "got",            // 3
    "\",",            // 4  quote, comma
    "_",              // 5
    "w",              // 6
    "eather\",\"",    // 7  rest of get_weather, quote, comma, quote
    "eat\",",         // 8  quote before the name is complete
    "eath",           // 9
    "ime",            // 10
    "\"",             // 11
    "city",           // 12
    "ci",             // 13
    "unit\":",        // 14
    "{",              // 15
    "ty\"x\"zz",      // 16 only the first quote counts
    "t",              // 17
};

struct MaskCase {
  const char* name;
  std::vector<Tool> tools;
  std::string text;  // fed from a fresh decoder
  std::optional<std::set<std::uint32_t>> allowed;  // nullopt: all zeros
};

TEST(ConstrainedDecoder, Masks) {
  const std::vector<Tool> weather_time = {tool("get_weather", {"city", "unit"}), tool("get_time", {"zone"})};
  // Worked example: after "get_" only "w" (6) and "t" (17) continue into get_weather or get_time,
  // and "_" (5) does not. After the full name the node is terminal, so only pieces that begin with
  // a quote (4, 11) pass. For get_time's key "zone" no piece fits, so the mask is lifted.
  const MaskCase cases[] = {
      {"outside captures", weather_time, R"({"na)", std::nullopt},
      {"name start", weather_time, R"({"name":")", std::set<std::uint32_t>{0, 1, 2}},
      {"after get_", weather_time, R"({"name":"get_)", std::set<std::uint32_t>{6, 17}},
      {"after get_w", weather_time, R"({"name":"get_w)", std::set<std::uint32_t>{7, 9}},
      {"after get_weather only a quote", weather_time, R"({"name":"get_weather)", std::set<std::uint32_t>{4, 11}},
      {"after get_t", weather_time, R"({"name":"get_t)", std::set<std::uint32_t>{10}},
      {"prefix left the trie", weather_time, R"({"name":"got)", std::nullopt},
      {"name with a space before the value", weather_time, R"({"name": ")", std::nullopt},
      {"argument key of get_weather", weather_time, R"({"name":"get_weather","arguments":{")",
       std::set<std::uint32_t>{12, 13, 14}},
      {"second argument key", weather_time, R"({"name":"get_weather","arguments":{"city":"P","ci)",
       std::set<std::uint32_t>{16, 17}},
      {"nested key unconstrained", weather_time, R"({"name":"get_weather","arguments":{"o":{")", std::nullopt},
      {"name inside arguments unconstrained", weather_time,
       R"({"name":"get_weather","arguments":{"user":{"name":")", std::nullopt},
      {"no id fits: unconstrained", weather_time, R"({"name":"get_time","arguments":{")", std::nullopt},
      {"unknown tool name: keys unconstrained", weather_time, R"({"name":"other","arguments":{")", std::nullopt},
      {"no name yet: keys unconstrained", weather_time, R"({"arguments":{")", std::nullopt},
      {"same snake name: later parameters win",
       {tool("get_weather", {"city"}), tool("get_weather", {"unit"})},
       R"({"name":"get_weather","arguments":{")", std::set<std::uint32_t>{14}},
      {"empty tool list, no empty piece: unconstrained", {}, R"({"name":")", std::nullopt},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto dec = ConstrainedDecoder::create(c.tools, in_id_order(kVocab));
    feed(dec, c.text);
    const auto bias = dec.bias(kVocab.size());
    ASSERT_EQ(bias.size(), kVocab.size());
    if (c.allowed) {
      EXPECT_EQ(allowed_ids(bias), *c.allowed);
    } else {
      EXPECT_TRUE(all_zero(bias));
    }
    // The buffer is prefilled with 7.0 so that fill_bias is shown to overwrite every entry with
    // the same values bias returns.
    std::vector<float> filled(kVocab.size(), 7.0f);
    dec.fill_bias(filled.data(), filled.size());
    EXPECT_EQ(filled, bias);
  }
}

TEST(ConstrainedDecoder, EmptyToolListAllowsOnlyEmptyPieces) {
  // 0 "a", 1 "", 2 "\"", 3 ""
  auto dec = ConstrainedDecoder::create({}, in_id_order({"a", "", "\"", ""}));
  feed(dec, R"({"name":")");
  EXPECT_EQ(allowed_ids(dec.bias(4)), (std::set<std::uint32_t>{1, 3}));
}

TEST(ConstrainedDecoder, VocabularySizeDiffersFromPieceTable) {
  const std::vector<Tool> tools = {tool("get_weather", {}), tool("get_time", {})};
  auto dec = ConstrainedDecoder::create(tools, in_id_order(kVocab));
  feed(dec, R"({"name":")");
  // Ids past the table stay forbidden while some id is allowed.
  const auto wide = dec.bias(kVocab.size() + 5);
  ASSERT_EQ(wide.size(), kVocab.size() + 5);
  EXPECT_EQ(allowed_ids(wide), (std::set<std::uint32_t>{0, 1, 2}));
  // Only ids below V are considered: with V = 2 ids 0 and 1 remain.
  EXPECT_EQ(allowed_ids(dec.bias(2)), (std::set<std::uint32_t>{0, 1}));
  // V = 0 gives an empty bias.
  EXPECT_TRUE(dec.bias(0).empty());
  // Past "get_t" only id 10 fits; with V = 10 nothing does, so no constraint.
  feed(dec, "get_t");
  // Worked numbers: only id 10 fits, and V = 10 excludes it, so no id is allowed and the bias
  // falls back to all zeros.
  EXPECT_TRUE(all_zero(dec.bias(10)));
  EXPECT_EQ(allowed_ids(dec.bias(11)), (std::set<std::uint32_t>{10}));
}

TEST(ConstrainedDecoder, PieceTableConstruction) {
  // Largest id 3: four entries, id 0 and 2 empty, the later pair for 3 wins.
  const auto index = PieceIndex::create({{3, "a"}, {1, "b"}, {3, "c"}});
  EXPECT_EQ(index->piece_table(), (std::vector<std::string>{"", "b", "", "c"}));
  // An empty pair list still yields a table of one empty piece.
  EXPECT_EQ(PieceIndex::create({})->piece_table(), (std::vector<std::string>{""}));

  auto dec = ConstrainedDecoder::create({tool("c", {})}, index);
  // Ids past the table are ignored by advance_token and feed no bytes, so the window stays empty.
  for (const std::uint32_t id : {15u, 4u, 99u}) dec.advance_token(id);  // beyond the table: nothing
  EXPECT_TRUE(dec.tracker().window.empty());
  feed(dec, R"({"name":")");
  // Ids 0 and 2 hold the empty piece and are allowed with "c" itself.
  EXPECT_EQ(allowed_ids(dec.bias(4)), (std::set<std::uint32_t>{0, 2, 3}));
  dec.advance_token(3);
  EXPECT_EQ(dec.tracker().capture_buf, "c");
}

TEST(ConstrainedDecoder, AdvanceTokenFeedsWholePieces) {
  // 0 "{\"", 1 "name", 2 "\":\"", 3 "get", 4 "_weather\",\"", 5 "arguments\":{\""
  const std::vector<std::string> vocab = {"{\"", "name", "\":\"", "get", "_weather\",\"", "arguments\":{\""};
  auto dec = ConstrainedDecoder::create({tool("get_weather", {"city"})}, in_id_order(vocab));
  for (const std::uint32_t id : {0u, 1u, 2u, 3u}) dec.advance_token(id);
  EXPECT_EQ(dec.tracker().capture, Capture::ToolName);
  EXPECT_EQ(dec.tracker().capture_buf, "get");
  // The piece ends the capture and carries on outside it.
  dec.advance_token(4);
  EXPECT_EQ(dec.tracker().tool_name, "get_weather");
  dec.advance_token(5);
  EXPECT_EQ(dec.tracker().capture, Capture::ArgumentKey);
  EXPECT_TRUE(dec.tracker().in_arguments);
}

// The indexed mask against the plain walk: random vocabularies over a small
// alphabet (so pieces share prefixes and hit quotes often), random tool
// lists, every node of every trie as a start, and V around the table size.
TEST(PieceIndex, MatchesPlainWalk) {
  std::mt19937 rng(12345);
  // The small alphabet includes the quote, backslash, comma, colon and brace, so random pieces
  // often end captures or move the tracker.
  const std::string alphabet = "ab_c\"\\,:{x";
  auto random_text = [&](std::size_t max_len, bool with_quotes) {
    std::string s;
    const std::size_t len = rng() % (max_len + 1);
    for (std::size_t i = 0; i < len; ++i) {
      char c = alphabet[rng() % alphabet.size()];
      // Tool names are kept free of quotes, while parameters may contain them.
      if (!with_quotes && c == '"') c = 'a';
      s += c;
    }
    return s;
  };
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    std::vector<std::string> vocab(1 + rng() % 300);
    for (auto& p : vocab) p = random_text(6, true);
    Pieces pairs = in_id_order(vocab);
    // A few repeated ids (later wins) and gaps past the end.
    for (int i = 0; i < 3; ++i) pairs.emplace_back(static_cast<std::uint32_t>(rng() % (vocab.size() + 4)), random_text(4, true));
    const auto index = PieceIndex::create(pairs);

    std::vector<Tool> tools(rng() % 6);
    for (auto& t : tools) {
      t.snake_name = random_text(5, false);
      t.params.resize(rng() % 4);
      for (auto& p : t.params) p = random_text(5, true);
    }
    Trie name_trie;
    std::map<std::string, Trie> param_tries;
    for (const auto& t : tools) {
      name_trie.insert(t.snake_name);
      Trie tr;
      for (const auto& p : t.params) tr.insert(p);
      // insert_or_assign makes a later tool with the same snake name replace the earlier one's
      // parameters, as the Masks case expects of the decoder.
      param_tries.insert_or_assign(t.snake_name, tr);
    }

    const std::size_t table = index->piece_table().size();
    // V lies within 3 of the table size on either side; tables under 3 entries get 3 added, so
    // there V runs from the table size up to 6 more.
    const std::size_t V = table + (rng() % 7) - 3 + (table < 3 ? 3 : 0);
    std::vector<float> want(V), got(V);
    std::vector<const Trie*> tries = {&name_trie};
    for (const auto& [name, tr] : param_tries) tries.push_back(&tr);
    for (const Trie* tr : tries) {
      // Every node is tried as a start, not only nodes that a capture can reach.
      for (std::uint32_t node = 0; node < tr->nodes().size(); ++node) {
        const std::size_t n_want = oracle_mask(*tr, node, index->piece_table(), want);
        const std::size_t n_got = index->mask(*tr, node, got.data(), V);
        ASSERT_EQ(n_got, n_want) << "node " << node;
        // The bytes are compared as well, so each disallowed entry must carry the exact
        // kDisallowed bits.
        ASSERT_EQ(0, std::memcmp(got.data(), want.data(), V * sizeof(float))) << "node " << node;
      }
    }

    // Whole decoder on random outputs: after every byte, bias equals the
    // oracle built from the same tracker state.
    auto dec = ConstrainedDecoder::create(tools, index);
    // The output follows the compact call layout, so name and key captures both occur; the bias is
    // compared with the plain walk after every byte.
    std::string out = "{\"name\":\"";
    if (!tools.empty()) out += tools[rng() % tools.size()].snake_name;
    out += "\",\"arguments\":{\"";
    out += random_text(12, true);
    for (const char c : out) {
      dec.advance(static_cast<std::uint8_t>(c));
      const auto b = dec.bias(V);
      ASSERT_EQ(b, oracle_bias(dec.tracker(), name_trie, param_tries, index->piece_table(), V));
    }
  }
}

}  // namespace
}  // namespace tarvix
