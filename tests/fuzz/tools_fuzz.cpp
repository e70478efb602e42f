// libFuzzer entry for the text scanners around the tool list: parse_tools,
// to_snake_case, replace_name_values (both directions, with the pairs of the
// tools found) and compact_json. On UTF-8 input every text they return must
// be UTF-8 too, since they cut only at ASCII bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infer/prompt.h"
#include "infer/tools.h"
#include "infer/unicode.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const bool valid = tarvix::is_valid_utf8(text);

  const std::vector<tarvix::Tool> tools = tarvix::parse_tools(text);
  for (const tarvix::Tool& t : tools) {
    check(t.snake_name == tarvix::to_snake_case(t.name));
    check(t.snake_name.empty() || t.snake_name.back() != '_');
    for (const std::string& p : t.params) check(!p.empty());
    if (valid) {
      check(tarvix::is_valid_utf8(t.name) && tarvix::is_valid_utf8(t.snake_name));
      for (const std::string& p : t.params) check(tarvix::is_valid_utf8(p));
    }
  }

  const std::string snake = tarvix::to_snake_case(text);
  check(snake.empty() || snake.back() != '_');
  check(snake.find("__") == std::string::npos);
  if (valid) check(tarvix::is_valid_utf8(snake));

  const tarvix::NamePairs in = tarvix::inbound_pairs(tools);
  const std::string replaced = tarvix::replace_name_values(text, in);
  if (in.empty()) check(replaced == text);
  const std::string compact = tarvix::compact_json(replaced);
  check(compact.size() <= replaced.size());
  check(tarvix::compact_json(compact) == compact);
  const std::string back = tarvix::replace_name_values(compact, tarvix::outbound_pairs(tools));
  if (valid) {
    check(tarvix::is_valid_utf8(replaced) && tarvix::is_valid_utf8(compact) &&
          tarvix::is_valid_utf8(back));
  }
  return 0;
}
