// Lenient byte scanner for the caller's tool list: tool names, their
// snake-case forms and parameter names. Never fails; every returned text is
// cut at ASCII bytes and so stays valid UTF-8. Also a strict JSON reader for
// the parameter schemas that the schema guide enforces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvix {

// One tool of the caller's list, as the scanner finds it.
struct Tool {
  std::string name;        // as written between its quotes (escapes kept)
  std::string snake_name;  // to_snake_case(name)
  std::vector<std::string> params;
  std::string parameters;  // the parameters object text as found; empty when absent
};

// One JSON value read by parse_json. Numbers keep their text as written.
struct JsonValue {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // String: the decoded UTF-8 text; Number: the literal
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;  // in order, duplicates kept

  // The last member with this key (as JSON readers keep it), or nullptr.
  const JsonValue* find(std::string_view key) const;
};

// Strict JSON text (RFC 8259, white space allowed around values) to a value;
// nullopt for anything else: a syntax error, invalid UTF-8 or an escape that
// names a lone surrogate, trailing text, or nesting deeper than kMaxJsonDepth.
inline constexpr std::size_t kMaxJsonDepth = 64;
std::optional<JsonValue> parse_json(std::string_view text);
// The compact text of a value: no white space, strings with only the escapes
// JSON requires (quote, backslash, control characters), numbers as written.
std::string compact_text(const JsonValue& value);

std::vector<Tool> parse_tools(std::string_view tools_json);
std::string to_snake_case(std::string_view name);

// The object text of the first "\"key\":" occurrence when its value (after
// Unicode white space) is an object; runs to the end if it never closes.
std::optional<std::string_view> extract_object(std::string_view text, std::string_view key);
// Where scanning continues after the JSON value starting at pos.
std::size_t skip_value(std::string_view text, std::size_t pos);

}  // namespace tarvix
