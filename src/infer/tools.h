// Lenient byte scanner for the caller's tool list: tool names, their
// snake-case forms and parameter names. Never fails; every returned text is
// cut at ASCII bytes and so stays valid UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix {

struct ToolSpec {
  std::string name;        // as written between its quotes (escapes kept)
  std::string snake_name;  // to_snake_case(name)
  std::vector<std::string> params;
};

std::vector<ToolSpec> parse_tools(std::string_view tools_json);
std::string to_snake_case(std::string_view name);

// The object text of the first "\"key\":" occurrence when its value (after
// Unicode white space) is an object; runs to the end if it never closes.
std::optional<std::string_view> extract_object(std::string_view text, std::string_view key);
// Where scanning continues after the JSON value starting at pos.
std::size_t skip_value(std::string_view text, std::size_t pos);

}  // namespace tarvix
