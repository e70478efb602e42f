// Tool-list scanner: snake-case names, the value scanners, and tool lists in
// the shapes callers send (arrays, bare objects, wrappers, malformed and
// truncated text). Every returned text must be valid UTF-8.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "infer/tools.h"
#include "infer/unicode.h"

namespace tarvix {
namespace {

struct SnakeCase {
  const char* in;
  const char* want;
};

TEST(ToSnakeCase, Table) {
  const SnakeCase cases[] = {
      {"getWeather", "get_weather"},
      {"XMLParser", "xml_parser"},
      {"get-current weather", "get_current_weather"},
      {"__private__", "private"},
      {"v2Api", "v2_api"},
      {"already_snake", "already_snake"},
      {"", ""},
      {"HTTPServer2Go", "http_server2_go"},  // acronym end, then an ASCII digit before G
      {"2FA", "2_fa"},
      {"getV2", "get_v2"},
      {"abc123", "abc123"},
      {"a_B", "a_b"},              // "_" already written: no second one
      {"_A", "a"},                 // nothing written yet: no leading "_"
      {"  a  b  ", "a_b"},         // separator runs collapse, trailing "_" dropped
      {"ab\xE2\x82\xAC" "cd", "ab_cd"},  // euro sign is neither letter nor number
      // Only ASCII A-Z are lowercased; other uppercase letters open a word.
      {"\xC3\x9C" "berCool", "\xC3\x9C" "ber_cool"},         // ÜberCool -> Über_cool
      {"\xC3\xBC" "berCool", "\xC3\xBC" "ber_cool"},         // überCool -> über_cool
      {"\xC3\x89" "COLE", "\xC3\x89" "cole"},                // ÉCOLE -> École
      {"\xCE\x91\xCE\x92\xCE\x93\xCE\xB4", "\xCE\x91\xCE\x92_\xCE\x93\xCE\xB4"},  // ΑΒΓδ -> ΑΒ_Γδ
      // An Arabic-Indic digit is Numeric but not an ASCII digit: no "_" before A.
      {"v\xD9\xA2" "Api", "v\xD9\xA2" "api"},
      // Invalid bytes decode to U+FFFD and act as separators.
      {"ab\xFF" "cd", "ab_cd"},
      {"\xC3", ""},
      {"a\xC3" "Bc", "a_bc"},
      {"a\\\"b", "a_b"},  // an escaped quote kept from the tool list
  };
  for (const SnakeCase& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string got = to_snake_case(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(is_valid_utf8(got));
  }
}

struct SkipCase {
  const char* name;
  std::string text;
  std::size_t pos;
  std::size_t want;
};

TEST(SkipValue, Table) {
  const SkipCase cases[] = {
      {"empty", "", 0, 0},
      {"past end", "ab", 5, 5},
      {"string", R"("ab\"c",x)", 0, 7},
      {"unclosed string", R"("ab\")", 0, 5},
      {"object with brace in string", R"({"a":"}"},x)", 0, 9},
      {"nested object", R"({"a":{"b":{}}}x)", 0, 14},
      {"unclosed object", R"({"a":{)", 0, 6},
      {"array counts brackets only", R"([1,[2],"]",{]x)", 0, 13},
      {"number stops at comma", "123,4", 0, 3},
      {"literal stops at brace", "true}", 0, 4},
      {"literal stops at bracket", "null]", 0, 4},
      {"literal to end", "false", 0, 5},
      {"at a closer", "}", 0, 0},
  };
  for (const SkipCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skip_value(c.text, c.pos), c.want);
  }
}

struct ExtractCase {
  const char* name;
  std::string text;
  const char* key;
  std::optional<std::string> want;
};

TEST(ExtractObject, Table) {
  const ExtractCase cases[] = {
      {"found", R"({"p":{"a":1},"q":2})", "p", std::string(R"({"a":1})")},
      {"ascii space after colon", "{\"p\": \n\t{}}", "p", std::string("{}")},
      {"unicode space after colon", "{\"p\":\xC2\xA0{}}", "p", std::string("{}")},
      {"space before colon", R"({"p" :{}})", "p", std::nullopt},
      {"absent", R"({"q":{}})", "p", std::nullopt},
      {"first occurrence not an object", R"({"p":1,"p":{}})", "p", std::nullopt},
      {"nothing after colon", R"({"p":)", "p", std::nullopt},
      {"unclosed runs to end", R"({"p":{"a":{"b":1})", "p", std::string(R"({"a":{"b":1})")},
      {"nested occurrence", R"({"x":{"p":{"k":"}"}}})", "p", std::string(R"({"k":"}"})")},
  };
  for (const ExtractCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = extract_object(c.text, c.key);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(std::string(*got), *c.want);
    }
  }
}

struct WantTool {
  std::string name;
  std::string snake_name;
  std::vector<std::string> params;
};

struct ToolsCase {
  const char* name;
  std::string json;
  std::vector<WantTool> want;
};

const char kWeather[] =
    R"({"name":"getWeather","description":"Weather {now}","parameters":{"type":"object",)"
    R"("properties":{"city":{"type":"string"},"unit":{"type":"string","enum":["c","f"]}},)"
    R"("required":["city"]}})";

TEST(ParseTools, Table) {
  const WantTool weather{"getWeather", "get_weather", {"city", "unit"}};
  const ToolsCase cases[] = {
      {"empty text", "", {}},
      {"no brace or bracket", "tools: none", {}},
      {"empty array", "[]", {}},
      {"array", std::string("[") + kWeather + "]", {weather}},
      {"bare object", kWeather, {weather}},
      {"leading text", std::string("tools = ") + kWeather, {weather}},
      {"several objects in a row",
       R"({"name":"a"} {"name":"b"},{"name":"c"})",
       {{"a", "a", {}}, {"b", "b", {}}, {"c", "c", {}}}},
      {"nested wrapper object",
       R"([{"type":"function","function":{"name":"sendEmail","parameters":{"properties":{"to":{},"body":{}}}}}])",
       {{"sendEmail", "send_email", {"to", "body"}}}},
      {"first name key wins, nested ones included",
       R"({"meta":{"name":"inner"},"name":"outer"})",
       {{"inner", "inner", {}}}},
      {"space after the name colon drops the tool",
       R"([{"name": "spaced"},{"name":"compact"}])",
       {{"compact", "compact", {}}}},
      {"object without a name ignored", R"([{"x":1},{"name":"b"}])", {{"b", "b", {}}}},
      {"bracket between objects stops", R"([{"name":"a"}] {"name":"b"})", {{"a", "a", {}}}},
      {"bracket inside a string element stops", R"(["a]b",{"name":"a"}])", {}},
      {"brace inside a string element is skipped byte by byte",
       R"(["a}b",{"name":"a"}])",
       {{"a", "a", {}}}},
      {"open brace inside a string element starts an object",
       R"(["{",{"name":"a"}])",
       {{"a", "a", {}}}},
      {"properties: every top-level key, none nested",
       R"({"name":"t","parameters":{"properties":{"a":"s","b":1.5,"c":[1,{"x":2}],"d":{"e":{"f":1}},"g":true,"h":null}}})",
       {{"t", "t", {"a", "b", "c", "d", "g", "h"}}}},
      {"no properties: object-valued keys only",
       R"({"name":"t","parameters":{"type":"object","city":{"type":"string"},"n":3,"unit":{}}})",
       {{"t", "t", {"city", "unit"}}}},
      {"empty key not recorded",
       R"({"name":"t","parameters":{"properties":{"":{},"a":{}}}})",
       {{"t", "t", {"a"}}}},
      {"duplicate keys kept",
       R"({"name":"t","parameters":{"properties":{"a":1,"a":2}}})",
       {{"t", "t", {"a", "a"}}}},
      {"key without colon, properties mode",
       R"({"name":"t","parameters":{"properties":{"a":1,"b"}}})",
       {{"t", "t", {"a", "b"}}}},
      {"key without colon, object-valued mode",
       R"({"name":"t","parameters":{"a":{},"b"}})",
       {{"t", "t", {"a"}}}},
      {"colon search skips bytes between key and colon",
       R"({"name":"t","parameters":{"properties":{"a" "b":1}}})",
       {{"t", "t", {"a"}}}},
      {"space before the parameters colon: no parameters",
       R"({"name":"t","parameters" :{"properties":{"a":{}}}})",
       {{"t", "t", {}}}},
      {"space after the parameters colon accepted",
       "{\"name\":\"t\",\"parameters\": \n{\"properties\":\t{\"a\":{}}}}",
       {{"t", "t", {"a"}}}},
      {"parameters not an object", R"({"name":"t","parameters":[{"a":{}}]})", {{"t", "t", {}}}},
      {"empty name accepted", R"({"name":""})", {{"", "", {}}}},
      {"escaped quote kept in the name", R"({"name":"a\"b"})", {{R"(a\"b)", "a_b", {}}}},
      {"truncated inside parameters",
       R"([{"name":"get_weather","parameters":{"properties":{"city":{"type":"str)",
       {{"get_weather", "get_weather", {"city"}}}},
      {"truncated inside the name", R"([{"name":"get_wea)", {}},
      {"brace inside the name string", R"({"name":"a}"x")", {{"a}", "a", {}}}},
      {"non-ASCII names and keys",
       "{\"name\":\"m\xC3\xA9t\xC3\xA9oDu\xC3\x9C\",\"parameters\":{\"properties\":{\"citt\xC3\xA0\":{}}}}",
       {{"m\xC3\xA9t\xC3\xA9oDu\xC3\x9C", "m\xC3\xA9t\xC3\xA9o_du_\xC3\x9C", {"citt\xC3\xA0"}}}},
  };
  for (const ToolsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Tool> got = parse_tools(c.json);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.want[i].name);
      EXPECT_EQ(got[i].snake_name, c.want[i].snake_name);
      EXPECT_EQ(got[i].params, c.want[i].params);
      EXPECT_TRUE(is_valid_utf8(got[i].name));
      EXPECT_TRUE(is_valid_utf8(got[i].snake_name));
      for (const std::string& p : got[i].params) EXPECT_TRUE(is_valid_utf8(p));
    }
  }
}

// Every prefix of a realistic list is read without a crash, and every text
// that comes back from a prefix that is itself UTF-8 is valid UTF-8. (Texts
// are cut only at ASCII bytes or at the end, so a prefix that ends inside a
// character can hand back a key that ends the same way.)
TEST(ParseTools, EveryPrefixOfAList) {
  const std::string json =
      std::string("[") + kWeather +
      ",{\"name\":\"\xC3\x9C" "berCool\",\"parameters\":{\"properties\":{\"\xE2\x82\xAC" "x\":{\"a\":[1,\"]\"]},"
      "\"y\\\"z\":1}}}]";
  for (std::size_t n = 0; n <= json.size(); ++n) {
    const std::string_view prefix = std::string_view(json).substr(0, n);
    const auto tools = parse_tools(prefix);
    if (!is_valid_utf8(prefix)) continue;
    for (const Tool& t : tools) {
      EXPECT_TRUE(is_valid_utf8(t.name)) << n;
      EXPECT_TRUE(is_valid_utf8(t.snake_name)) << n;
      for (const std::string& p : t.params) EXPECT_TRUE(is_valid_utf8(p)) << n;
    }
  }
  const auto full = parse_tools(json);
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[1].snake_name, "\xC3\x9C" "ber_cool");
  EXPECT_EQ(full[1].params, (std::vector<std::string>{"\xE2\x82\xAC" "x", "y\\\"z"}));
}

// Random text over the bytes the scanner reacts to, plus a two-byte
// character: nothing crashes (run under the sanitizers), no parameter is
// empty, and valid UTF-8 in gives valid UTF-8 out.
TEST(ParseTools, RandomText) {
  const std::vector<std::string> atoms = {"{", "}", "[", "]", "\"", ":", ",", "\\", " ", "a", "B",
                                          "\xC3\xA9", "\"name\":\"", "\"parameters\":", "\"properties\":"};
  std::mt19937 rng(99);
  for (int trial = 0; trial < 3000; ++trial) {
    std::string json;
    const std::size_t n = rng() % 40;
    for (std::size_t i = 0; i < n; ++i) json += atoms[rng() % atoms.size()];
    if (trial % 3 == 0 && !json.empty()) json.pop_back();  // sometimes cut inside a character
    const bool valid = is_valid_utf8(json);
    for (const Tool& t : parse_tools(json)) {
      EXPECT_EQ(t.snake_name, to_snake_case(t.name));
      for (const std::string& p : t.params) {
        EXPECT_FALSE(p.empty()) << json;
        if (valid) {
          EXPECT_TRUE(is_valid_utf8(p)) << json;
        }
      }
      if (valid) {
        EXPECT_TRUE(is_valid_utf8(t.name)) << json;
        EXPECT_TRUE(is_valid_utf8(t.snake_name)) << json;
      }
    }
  }
}

}  // namespace
}  // namespace tarvix
