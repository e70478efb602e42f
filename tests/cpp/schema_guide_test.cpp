// The schema guide: calls accepted and refused byte by byte over a table of
// schemas, the allowed set checked against feeding every id on its own, and
// random walks through the allowed sets that must always end in a call that
// parses, never in a dead end.
#include "infer/schema_guide.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/logits.h"
#include "infer/greedy.h"
#include "infer/tokenizer.h"
#include "infer/tools.h"

namespace tarvix {
namespace {

// Ids 0..5 are the control ids (4 the leading piece), then every byte as a
// byte token, then multi-byte pieces that span JSON elements.
std::vector<std::string> fixture_pieces() {
  std::vector<std::string> p = {"<pad>", "<s>", "<r>", "<unk>", "<call>", "<sep>"};
  for (int b = 0; b < 256; ++b) p.push_back(Tokenizer::byte_token(static_cast<unsigned char>(b)));
  for (const char* s : {"{\"", "\":\"", "\",\"", "\"}}", "\"}", "\":{\"", "\":{", ":{}}", "\":", ",\"", "}}",
                        "name", "arguments", "get_weather", "get", "_weather", "city", "unit", "days", "Paris",
                        " ", " Paris", "true", "false", "null", "12", "0", "-", ".5", "e+3", "\\\"", "\\u00e9",
                        "\\", "\xC3\xA9", "\xE2\x82\xAC", "\"Paris\"", "\"]", "[\"", "[", "]", ",", "}", "{"}) {
    p.push_back(s);
  }
  return p;
}

std::uint32_t byte_id(std::uint8_t b) { return 6u + b; }

const std::shared_ptr<const GuideVocab>& fixture_vocab() {
  static const auto vocab = GuideVocab::create(fixture_pieces());
  return vocab;
}

std::vector<Tool> tools_of(const std::string& json) { return parse_tools(json); }

std::string tool(const std::string& name, const std::string& parameters) {
  return "{\"name\":\"" + name + "\",\"parameters\":" + parameters + "}";
}

enum class Want { Refused, Prefix, Complete };

struct Case {
  const char* name;
  std::string parameters;
  std::string arguments;  // the text after {"name":"f","arguments":
  Want want;
};

// Feeds the call one byte token at a time; where it stops is the answer.
Want feed_call(const std::string& parameters, const std::string& arguments, std::string_view copy_source = {}) {
  SchemaGuide guide =
      SchemaGuide::create(tools_of("[" + tool("f", parameters) + "]"), fixture_vocab(), copy_source);
  const std::string text = "{\"name\":\"f\",\"arguments\":" + arguments;
  for (const char c : text) {
    if (!guide.advance(byte_id(static_cast<std::uint8_t>(c)))) return Want::Refused;
  }
  return guide.complete() ? Want::Complete : Want::Prefix;
}

TEST(SchemaGuide, AcceptsExactlyTheCallsThatFitTheSchema) {
  const std::string city_unit =
      R"({"type":"object","properties":{"city":{"type":"string"},"unit":{"enum":["c","f"]},)"
      R"("days":{"type":"integer"}},"required":["city"]})";
  const std::string values =
      R"({"properties":{"n":{"type":"number"},"b":{"type":"boolean"},"z":{"type":"null"},)"
      R"("s":{"type":"string"},"o":{"type":["string","null"]},"k":{"const":3},)"
      R"("l":{"type":"array","items":{"type":"integer"}},)"
      R"("p":{"type":"object","properties":{"x":{"type":"integer"}},"required":["x"]},)"
      R"("r":{"$ref":"#/$defs/pt"},"a":{"anyOf":[{"type":"integer"},{"enum":["x","y"]}]},)"
      R"("free":{"type":"object"},"any":{}},"$defs":{"pt":{"enum":[true,"up"]}}})";
  const Case cases[] = {
      {"required key then end", city_unit, R"({"city":"Paris"}})", Want::Complete},
      {"all keys in another order", city_unit, R"({"days":3,"unit":"f","city":"x"}})", Want::Complete},
      {"required key missing", city_unit, R"({"unit":"c"})", Want::Refused},
      {"duplicate key", city_unit, R"({"city":"a","city")", Want::Refused},
      {"unknown key", city_unit, R"({"country")", Want::Refused},
      {"key with no value", city_unit, R"({"city",)", Want::Refused},
      {"boolean for an integer", city_unit, R"({"days":true)", Want::Refused},
      {"enum value not among the choices", city_unit, R"({"unit":"k)", Want::Refused},
      {"text after the closing brace", city_unit, R"({"city":"a"}} )", Want::Refused},
      {"unclosed string is only a prefix", city_unit, R"({"city":"9}})", Want::Prefix},
      {"white space between elements", city_unit, R"({ "city":"a"}})", Want::Refused},
      {"comma with no key left", R"({"properties":{"a":{}}})", R"({"a":1,)", Want::Refused},
      {"no properties: empty arguments", R"({"type":"object"})", R"({}})", Want::Complete},
      {"no properties: no keys", R"({"type":"object"})", R"({")", Want::Refused},
      {"escapes", values, R"({"s":"a\"b\\c\/\n\u00e9\uD83D"}})", Want::Complete},
      {"unknown escape", values, R"({"s":"\x)", Want::Refused},
      {"short unicode escape", values, R"({"s":"\u12G)", Want::Refused},
      {"raw control character", values, "{\"s\":\"a\tb", Want::Refused},
      {"multi-byte characters", values, "{\"s\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}}", Want::Complete},
      {"overlong encoding", values, "{\"s\":\"\xC0\xAF", Want::Refused},
      {"encoded surrogate", values, "{\"s\":\"\xED\xA0\x80", Want::Refused},
      {"stray continuation byte", values, "{\"s\":\"\x80", Want::Refused},
      {"number forms", values, R"({"n":-0.5e+10,"b":false,"z":null}})", Want::Complete},
      {"leading zero", values, R"({"n":01)", Want::Refused},
      {"fraction without digits", values, R"({"n":1.})", Want::Refused},
      {"bare minus", values, R"({"n":-,)", Want::Refused},
      {"integer with a fraction", R"({"properties":{"i":{"type":"integer"}}})", R"({"i":1.)", Want::Refused},
      {"negative integer", R"({"properties":{"i":{"type":"integer"}}})", R"({"i":-12}})", Want::Complete},
      {"type list", values, R"({"o":null,"s":""}})", Want::Complete},
      {"const", values, R"({"k":3}})", Want::Complete},
      {"const other value", values, R"({"k":4)", Want::Refused},
      {"array items", values, R"({"l":[1,-2,30]}})", Want::Complete},
      {"array of wrong items", values, R"({"l":["x")", Want::Refused},
      {"empty array", values, R"({"l":[]}})", Want::Complete},
      {"trailing comma in array", values, R"({"l":[1,])", Want::Refused},
      {"nested required", values, R"({"p":{}})", Want::Refused},
      {"nested object", values, R"({"p":{"x":1}}})", Want::Complete},
      {"ref to defs", values, R"({"r":true,"a":"y"}})", Want::Complete},
      {"ref value outside the enum", values, R"({"r":false)", Want::Refused},
      {"any of integer or enum", values, R"({"a":7}})", Want::Complete},
      {"free object", values, R"({"free":{"q":[1,{"w":null}],"e":"r"}}})", Want::Complete},
      {"free value", values, R"({"any":[true,{"k":-1.5}]}})", Want::Complete},
      {"object-valued members as properties", R"({"city":{"type":"string"}})", R"({"city":"a"}})",
       Want::Complete},
      {"parameters that are not JSON", R"({"type":})", R"({"x":[1]}})", Want::Complete},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(feed_call(c.parameters, c.arguments), c.want) << c.name;
  }
}

// Copied strings: whole words of the request's JSON text, either case; enums,
// numbers and the keys of free objects stay as the schema says.
TEST(SchemaGuide, CopiedStringsAreWholeWordsOfTheRequest) {
  const std::string source = "Call Sam at 5pm about the \"Paris\" trip, room 30%";
  const std::string schema =
      R"({"properties":{"s":{"type":"string"},"e":{"enum":["Lyon"]},"n":{"type":"integer"},)"
      R"("l":{"type":"array","items":{"type":"string"}},"free":{"type":"object"}}})";
  const Case cases[] = {
      {"one word", schema, R"({"s":"Sam"}})", Want::Complete},
      {"other case", schema, R"({"s":"sAM"}})", Want::Complete},
      {"several words", schema, R"({"s":"Sam at 5pm about"}})", Want::Complete},
      {"escaped quotes kept", schema, R"({"s":"\"Paris\" trip"}})", Want::Complete},
      {"word before a sign", schema, R"({"s":"30"}})", Want::Complete},
      {"part of a word", schema, R"({"s":"Sa")", Want::Refused},
      {"word cut at its start", schema, R"({"s":"am")", Want::Refused},
      {"number inside a word", schema, R"({"s":"5")", Want::Refused},
      {"words not in the request", schema, R"({"s":"Sam at 6)", Want::Refused},
      {"empty string", schema, R"({"s":"")", Want::Refused},
      {"leading space", schema, R"({"s":" )", Want::Refused},
      {"trailing space", schema, R"({"s":"Sam ")", Want::Refused},
      {"sign at the start", schema, R"({"s":"\"Paris\""}})", Want::Complete},
      {"escaped quote left out", schema, R"({"s":"the Paris)", Want::Refused},
      {"each item copied", schema, R"({"l":["Sam","room"]}})", Want::Complete},
      {"item not copied", schema, R"({"l":["Sam","Lyo)", Want::Refused},
      {"enum not in the request", schema, R"({"e":"Lyon"}})", Want::Complete},
      {"numbers stay free", schema, R"({"n":42}})", Want::Complete},
      {"free keys stay free, values copied", schema, R"({"free":{"k":"trip"}}})", Want::Complete},
      {"free object values copied", schema, R"({"free":{"k":"Lyon)", Want::Refused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(feed_call(c.parameters, c.arguments, source), c.want) << c.name;
  }
  // Without a source, or with one that is blank, too long to search or not
  // UTF-8, strings are free.
  for (const std::string& free : {std::string(), std::string("   "), std::string(9000, 'a'), std::string("a\xFF")}) {
    EXPECT_EQ(feed_call(schema, R"({"s":"Lyon"}})", free), Want::Complete);
  }
  // A required string with a request of no words still has a copy to make.
  EXPECT_EQ(feed_call(R"({"properties":{"s":{"type":"string"}},"required":["s"]})", R"({"s":"?"}})", "?"),
            Want::Complete);
}

std::set<std::uint32_t> allowed_set(const SchemaGuide& guide) {
  std::vector<std::uint64_t> words;
  guide.allowed(words);
  std::set<std::uint32_t> out;
  for (std::size_t i = 0; i < words.size() * 64; ++i) {
    if ((words[i / 64] >> (i % 64)) & 1) out.insert(static_cast<std::uint32_t>(i));
  }
  return out;
}

std::set<std::uint32_t> one_by_one(const SchemaGuide& guide, std::size_t n) {
  std::set<std::uint32_t> out;
  for (std::uint32_t id = 0; id < n; ++id) {
    if (guide.allows(id)) out.insert(id);
  }
  return out;
}

const char* const kWalkTools =
    R"([{"name":"getWeather","parameters":{"type":"object","properties":{"city":{"type":"string"},)"
    R"("unit":{"enum":["c","f"]},"days":{"type":"integer"}},"required":["city"]}},)"
    R"({"name":"get","parameters":{"properties":{"n":{"type":"number"},"l":{"type":"array",)"
    R"("items":{"anyOf":[{"type":"boolean"},{"type":"object","properties":{"x":{}}}]}},)"
    R"("m":{"type":"object","additionalProperties":{"type":"string"}}},"required":["n"]}},)"
    R"({"name":"none"}])";

// Random walks: at every step the allowed set equals the ids allowed one by
// one, is never empty, and holds the stop id exactly once the call is closed.
void random_walks(const std::string& source) {
  const auto tools = tools_of(kWalkTools);
  ASSERT_EQ(tools.size(), 3u);
  const std::size_t n = fixture_pieces().size();
  std::mt19937 rng(19);
  int completed = 0;
  std::set<std::string> names;
  for (int walk = 0; walk < 300; ++walk) {
    SchemaGuide guide = SchemaGuide::create(tools, fixture_vocab(), source);
    std::string text;
    for (int step = 0; step < 400; ++step) {
      const std::set<std::uint32_t> allowed = allowed_set(guide);
      ASSERT_EQ(allowed, one_by_one(guide, n)) << text;
      ASSERT_FALSE(allowed.empty()) << text;
      if (guide.complete()) {
        EXPECT_EQ(allowed, std::set<std::uint32_t>{kStartStopId});
        break;
      }
      EXPECT_EQ(allowed.count(kStartStopId), 0u);
      // Prefer closing pieces as the walk grows, so that most walks end.
      std::vector<std::uint32_t> pool(allowed.begin(), allowed.end());
      std::uint32_t id = pool[rng() % pool.size()];
      if (step > 40) {
        for (const std::uint32_t c : pool) {
          const std::string& b = fixture_vocab()->bytes(c);
          if (!b.empty() && (b.back() == '"' || b.back() == '}' || b.back() == ']') && rng() % 2) id = c;
        }
      }
      ASSERT_TRUE(guide.advance(id));
      if (id != kLeadingPieceId) text += fixture_vocab()->bytes(id);
    }
    if (!guide.complete()) continue;
    ++completed;
    const auto parsed = parse_json(text.substr(text.find('{')));
    ASSERT_TRUE(parsed.has_value()) << text;
    ASSERT_EQ(parsed->members.size(), 2u) << text;
    names.insert(parsed->members[0].second.text);
  }
  EXPECT_GT(completed, 100);
  EXPECT_EQ(names, (std::set<std::string>{"get_weather", "get", "none"}));
}

// With strings copied from a request, the same holds.
TEST(SchemaGuide, RandomWalksNeverDeadEndAndEndInCallsThatParse) {
  for (const std::string& source :
       {std::string(), std::string(" Weather in Paris, \"12\" days  {true}\n\xC3\xA9t\xC3\xA9 ")}) {
    SCOPED_TRACE(source);
    random_walks(source);
  }
}

TEST(SchemaGuide, LeadingPieceAndWhiteSpaceOnlyBeforeTheCall) {
  SchemaGuide guide = SchemaGuide::create(tools_of(kWalkTools), fixture_vocab());
  EXPECT_TRUE(guide.allows(kLeadingPieceId));
  EXPECT_TRUE(guide.allows(byte_id(' ')));
  EXPECT_FALSE(guide.allows(kStartStopId));
  for (std::uint32_t control : {0u, 2u, 3u, 5u}) EXPECT_FALSE(guide.allows(control));
  ASSERT_TRUE(guide.advance(kLeadingPieceId));
  EXPECT_FALSE(guide.allows(kLeadingPieceId));
  EXPECT_FALSE(guide.allows(byte_id(' ')));  // after the leading piece, the brace
  EXPECT_TRUE(guide.allows(byte_id('{')));
}

TEST(SchemaGuide, NothingToCallMeansNothingAllowed) {
  // No tools, or only tools whose required argument nothing can satisfy.
  for (const std::string& json :
       {std::string("[]"), "[" + tool("f", R"({"properties":{"a":{"enum":[]}},"required":["a"]})") + "]",
        "[" + tool("f", R"({"properties":{"a":{"$ref":"#"}},"required":["a"]})") + "]"}) {
    SchemaGuide guide = SchemaGuide::create(tools_of(json), fixture_vocab());
    EXPECT_TRUE(allowed_set(guide).empty()) << json;
    EXPECT_TRUE(guide.dead());
  }
  // An optional argument that nothing satisfies is simply never offered.
  EXPECT_EQ(feed_call(R"({"properties":{"a":{"enum":[]},"b":{}}})", R"({"a")"), Want::Refused);
  EXPECT_EQ(feed_call(R"({"properties":{"a":{"enum":[]},"b":{}}})", R"({"b":1}})"), Want::Complete);
}

// Nesting stops where a value could no longer be finished: a recursive
// optional key is offered until its value would not fit, and the call can
// always be closed from there.
TEST(SchemaGuide, NestingStopsWhereValuesCanStillBeFinished) {
  SchemaGuide guide = SchemaGuide::create(
      tools_of("[" + tool("f", R"({"properties":{"next":{"$ref":"#/$defs/node"}},)"
                               R"("$defs":{"node":{"properties":{"next":{"$ref":"#/$defs/node"},)"
                               R"("v":{"type":"array","items":{"type":"array"}}}}}})") + "]"),
      fixture_vocab());
  auto feed = [&](const std::string& text) {
    for (const char c : text) {
      if (!guide.advance(byte_id(static_cast<std::uint8_t>(c)))) return false;
    }
    return true;
  };
  ASSERT_TRUE(feed("{\"name\":\"f\",\"arguments\":"));
  int levels = 0;
  while (guide.allows(byte_id('{')) && levels < 100) {
    ASSERT_TRUE(feed("{"));
    ++levels;
    if (!guide.allows(byte_id('"'))) break;
    ASSERT_TRUE(feed("\"next\":"));
  }
  EXPECT_GT(levels, 20);
  EXPECT_LT(levels, 40);
  // The deepest object is open; an array of arrays may no longer start there.
  EXPECT_FALSE(allowed_set(guide).empty());
  for (int i = 0; i < levels; ++i) ASSERT_TRUE(feed("}")) << i;
  ASSERT_TRUE(feed("}"));
  EXPECT_TRUE(guide.complete());

  // A chain of required objects deeper than the limit cannot be called at all.
  std::string deep = R"({"$ref":"#/$defs/d0","$defs":{"d40":{"type":"string"})";
  for (int i = 0; i < 40; ++i) {
    deep += ",\"d" + std::to_string(i) + R"(":{"properties":{"a":{"$ref":"#/$defs/d)" +
            std::to_string(i + 1) + R"("}},"required":["a"]})";
  }
  deep += "}}";
  SchemaGuide too_deep = SchemaGuide::create(tools_of("[" + tool("f", deep) + "]"), fixture_vocab());
  EXPECT_TRUE(too_deep.dead());
}

TEST(StringStep, ClassifiesEveryByteOfPlainText) {
  int close = 0, reject = 0;
  for (int b = 0; b < 256; ++b) {
    const StringStep s = string_step(StringState::Plain, static_cast<std::uint8_t>(b));
    close += s.result == StringStep::Close;
    reject += s.result == StringStep::Reject;
  }
  // The quote closes; control bytes, continuation bytes, C0, C1, F5..FF are refused.
  EXPECT_EQ(close, 1);
  EXPECT_EQ(reject, 32 + 64 + 2 + 11);
}

// The guided choice made from the decoder state, with logits for the allowed
// ids' panels only, is the choice made on every logit, along random walks;
// logits left stale (NaN here) are never read. Rows of the embedding repeat
// so that ties occur, and a few hold infinities.
TEST(SchemaGuide, ChoiceFromTheStateIsTheChoiceFromAllLogits) {
  const auto tools = tools_of(kWalkTools);
  const std::size_t vocab = fixture_pieces().size();
  const std::uint64_t cols = 8;
  std::mt19937 rng(23);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> rows(vocab * cols);
  for (std::size_t r = 0; r < vocab; ++r) {
    for (std::uint64_t c = 0; c < cols; ++c) {
      rows[r * cols + c] = r % 7 == 3 ? rows[(r - 3) * cols + c] : dist(rng);
    }
    if (r % 50 == 9) rows[r * cols] = r % 100 == 9 ? INFINITY : -INFINITY;
  }
  const PanelMatrix embedding = PanelMatrix::create(rows.data(), vocab, cols);
  std::vector<std::uint64_t> scratch;
  int steps = 0;
  for (const std::string& source : {std::string(), std::string("Paris, 12 days")}) {
    for (int walk = 0; walk < 40; ++walk) {
      SchemaGuide guide = SchemaGuide::create(tools, fixture_vocab(), source);
      for (int step = 0; step < 60 && !guide.complete(); ++step, ++steps) {
        std::vector<float> state(cols);
        for (float& v : state) v = dist(rng);
        std::vector<float> all(vocab);
        logits(embedding, state.data(), all.data());
        const auto want = guided_choice(all.data(), vocab, guide, scratch);
        std::vector<float> some(vocab, NAN);
        const auto got = guided_choice_from_state(embedding, state.data(), some.data(), guide, scratch);
        ASSERT_EQ(want, got) << "walk " << walk << " step " << step;
        ASSERT_TRUE(got.has_value());
        // Mostly the choice, sometimes another allowed id, to reach more states.
        const std::set<std::uint32_t> allowed = allowed_set(guide);
        std::uint32_t id = *got;
        if (rng() % 3 == 0) id = *std::next(allowed.begin(), static_cast<long>(rng() % allowed.size()));
        ASSERT_TRUE(guide.advance(id));
      }
    }
  }
  EXPECT_GT(steps, 1000);
}

}  // namespace
}  // namespace tarvix
