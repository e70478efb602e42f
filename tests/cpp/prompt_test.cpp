// Tests for the prompt and output text scanners: name pairs, "name" value
// replacement both ways, JSON compaction and removal of the leading piece.
#include "infer/prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvix {
namespace {

// Only the name and snake form matter to these tests, so the remaining two fields are left empty.
Tool tool(const std::string& name, const std::string& snake) {
  return Tool{name, snake, {}, {}};
}

// getWeather and GetWeather share one snake form; send_email is snake already.
const std::vector<Tool> kTools = {
    tool("getWeather", "get_weather"),
    tool("send_email", "send_email"),
    tool("GetWeather", "get_weather"),
    tool("a\\\"b", "a_b"),  // written with an escaped quote inside the JSON string
};

// A pair is made only for a tool whose name differs from its snake form, and pairs keep tool
// order. Tools sharing a snake form each keep their pair, so the outbound list holds get_weather
// twice.
TEST(NamePairs, SkipSnakeCaseToolsAndKeepToolOrder) {
  EXPECT_EQ(inbound_pairs(kTools), (NamePairs{{"getWeather", "get_weather"},
                                               {"GetWeather", "get_weather"},
                                               {"a\\\"b", "a_b"}}));
  EXPECT_EQ(outbound_pairs(kTools), (NamePairs{{"get_weather", "getWeather"},
                                                {"get_weather", "GetWeather"},
                                                {"a_b", "a\\\"b"}}));
  EXPECT_TRUE(inbound_pairs({tool("get_weather", "get_weather")}).empty());
}

struct ReplaceCase {
  const char* name;
  std::string text;
  bool outbound;
  std::string want;
};

// Only the value after a "name" key is replaced, and only when it matches a pair's first text
// exactly, case and escapes included. The first matching pair wins, which sends the shared
// get_weather back to getWeather.
TEST(ReplaceNameValues, Cases) {
  const NamePairs in = inbound_pairs(kTools);
  const NamePairs out = outbound_pairs(kTools);
  // Whitespace between the key, colon and value is removed whether or not the value matches, and a
  // non-string value is kept as written. An unclosed string is still replaced, with no closing
  // quote added.
  const std::vector<ReplaceCase> cases = {
      {"inbound example", R"({"name" : "getWeather", "x": 1})", false,
       R"({"name":"get_weather", "x": 1})"},
      {"outbound example", R"({"name":"get_weather","arguments":{}})", true,
       R"({"name":"getWeather","arguments":{}})"},
      {"shared snake form goes back to the first tool", R"({"name":"get_weather"})", true,
       R"({"name":"getWeather"})"},
      {"both spellings go in to the shared form",
       R"([{"name": "getWeather"}, {"name": "GetWeather"}])", false,
       R"([{"name":"get_weather"}, {"name":"get_weather"}])"},
      {"unmatched value loses the space around its colon", "{\"name\" \t:\n \"other\" }", false,
       R"({"name":"other" })"},
      {"no partial match", R"({"name":"getWeatherX"})", false, R"({"name":"getWeatherX"})"},
      {"no case-insensitive match", R"({"name":"GETWEATHER"})", false, R"({"name":"GETWEATHER"})"},
      {"number value kept with the rest", R"({"name" : 42, "name" : "getWeather"})", false,
       R"({"name":42, "name":"get_weather"})"},
      {"object value kept", R"({"name" : {"type": "string"}})", false,
       R"({"name":{"type": "string"}})"},
      {"unclosed value replaced, no quote added", R"({"name": "get_weather)", true,
       R"({"name":"getWeather)"},
      {"text ends just after a backslash", "{\"name\": \"get_weather\\", true,
       "{\"name\":\"get_weather\\"},
      {"escaped quote compared as written", R"({"name": "a\"b", "k": 1})", false,
       R"({"name":"a_b", "k": 1})"},
      {"escaped quote restored as written", R"({"name":"a_b"})", true, R"({"name":"a\"b"})"},
      {"key at the very end", "{\"name\" : ", false, "{\"name\":"},
      {"key without colon", R"("name" "getWeather")", false, R"("name""get_weather")"},
      {"vertical tab is not whitespace", "\"name\"\v: \"getWeather\"", false,
       "\"name\"\v: \"getWeather\""},
      {"key shorter than the pattern at the end", "{\"nam", false, "{\"nam"},
      {"value that is itself a key",
       R"({"name": "name": "getWeather"})", false, R"({"name":"name": "getWeather"})"},
  };
  for (const ReplaceCase& c : cases) {
    // The flag picks the outbound pairs, snake form to tool name, or the inbound pairs, tool name
    // to snake form.
    EXPECT_EQ(replace_name_values(c.text, c.outbound ? out : in), c.want) << c.name;
  }
}

// With no pairs the text comes back unchanged, spaces around the colon included. With pairs, an
// unmatched value still loses them. Here compact_json is what removes them.
TEST(ReplaceNameValues, NoPairsLeavesTextUntouched) {
  const std::vector<Tool> snake = {tool("get_weather", "get_weather"),
                                   tool("send_email", "send_email")};
  const std::string tools_json = R"([{"name" : "get_weather"}, {"name": "send_email"}])";
  EXPECT_EQ(replace_name_values(tools_json, inbound_pairs(snake)), tools_json);
  EXPECT_EQ(compact_json(replace_name_values(tools_json, inbound_pairs(snake))),
            R"([{"name":"get_weather"},{"name":"send_email"}])");
  const std::string generated = R"({"name" : "get_weather"})";
  EXPECT_EQ(replace_name_values(generated, outbound_pairs(snake)), generated);
}

// Whitespace means space, tab, newline, carriage return and form feed outside strings. Strings are
// tracked through backslash escapes, and an unclosed string or a backslash outside strings is kept
// as it is.
TEST(CompactJson, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"whitespace between tokens", "{ \"a\" :\t[1, 2],\n\r\f \"c\": \"x\" }",
       R"({"a":[1,2],"c":"x"})"},
      {"spaces inside strings kept", R"({"a b": "c  d"})", R"({"a b":"c  d"})"},
      {"escaped quote does not end the string", R"({"a\" b" : "x\\" , "y": 1})",
       R"({"a\" b":"x\\","y":1})"},
      {"trailing lone backslash in a string", "{\"a\": \"b \\", "{\"a\":\"b \\"},
      {"backslash outside a string is plain", "[1, \\ 2]", "[1,\\2]"},
      {"unclosed string keeps its spaces", "{\"a\": \"b c", "{\"a\":\"b c"},
      {"non-ASCII and vertical tab are not whitespace", "{\"\xc3\xa9\" :\xe3\x80\x80\v 1}",
       "{\"\xc3\xa9\":\xe3\x80\x80\v1}"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(compact_json(c.text), c.want) << c.name;
}

TEST(PromptText, InboundThenCompact) {
  const std::string text = R"({"name" : "getWeather", "x": 1})";
  EXPECT_EQ(compact_json(replace_name_values(text, inbound_pairs(kTools))),
            R"({"name":"get_weather","x":1})");
  // prompt_tool_text is expected to give exactly the inbound replacement followed by compaction.
  EXPECT_EQ(prompt_tool_text(text, kTools), R"({"name":"get_weather","x":1})");
}

// The piece removed is the vocabulary entry with id 4, stripped once and only from the very front.
// With fewer than five entries, or an empty entry 4, the text is unchanged.
TEST(RemoveLeadingPiece, Cases) {
  struct Case {
    const char* name;
    std::string vocab;
    std::string text;
    std::string want;
  } cases[] = {
      // ids:       0       1      2       3        4
      {"fewer than 5 entries", "<pad>\n<s>\n</s>\n<unk>\n", "<pad>{}", "<pad>{}"},
      {"empty line 4", "<pad>\n<s>\n</s>\n<unk>\n\n<sep>\n", "{}", "{}"},
      {"line 4 removed once", "<pad>\n<s>\n</s>\n<unk>\n<call>\n<sep>\n", "<call><call>{}",
       "<call>{}"},
      {"marker becomes a space", "<pad>\n<s>\n</s>\n<unk>\nok\xe2\x96\x81\n", "ok {}", "{}"},
      {"not at the front", "<pad>\n<s>\n</s>\n<unk>\n<call>\n", "{}<call>", "{}<call>"},
      {"text shorter than the piece", "<pad>\n<s>\n</s>\n<unk>\n<call>\n", "<ca", "<ca"},
      {"whole text is the piece", "<pad>\n<s>\n</s>\n<unk>\n<call>\n", "<call>", ""},
  };
  for (const Case& c : cases) {
    // A tokenizer is built per case from its newline-separated vocabulary, since each case needs a
    // different entry 4.
    const Tokenizer tok = Tokenizer::from_vocab_text(c.vocab);
    EXPECT_EQ(remove_leading_piece(c.text, tok), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarvix
