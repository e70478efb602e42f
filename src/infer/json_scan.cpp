// The quoted-string scan shared by the lenient JSON scanners.
#include "infer/json_scan.h"

namespace tarvix {

std::size_t find_unescaped_quote(std::string_view text, std::size_t pos) {
  for (std::size_t i = pos; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i;
  }
  return std::string_view::npos;
}

}  // namespace tarvix
