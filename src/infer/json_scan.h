// Byte-level primitives of the lenient JSON scanners (tool list, prompt text,
// safetensors header, decoding constraint): ASCII white space and the extent
// of quoted strings. They look only at ASCII bytes, so a position they return
// never falls inside a UTF-8 character.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarvix {

// Tab, LF, FF, CR and space; not VT, not non-ASCII white space. (The strict
// reader parse_json takes the RFC 8259 set, which has no FF.)
inline bool is_ascii_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// The first position at or after pos that is not ASCII space (or size()).
inline std::size_t skip_ascii_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_ascii_space(text[pos])) ++pos;
  return pos;
}

// The same, stepping over commas too: the separators between object members
// and array items as the lenient scanners read them.
inline std::size_t skip_space_and_commas(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (is_ascii_space(text[pos]) || text[pos] == ',')) ++pos;
  return pos;
}

// Position of the first unescaped quote at or after pos, or npos. A backslash
// makes the byte after it ordinary, whatever that byte is.
std::size_t find_unescaped_quote(std::string_view text, std::size_t pos);

// A reader fed one byte at a time from just after a string's opening quote,
// under the same escape rule as find_unescaped_quote.
struct StringScan {
  bool escape = false;  // the previous byte was an escaping backslash

  // Whether b is the closing quote; ready for the next string when it is.
  bool closes(char b) {
    if (escape) {
      escape = false;
    } else if (b == '"') {
      return true;
    } else if (b == '\\') {
      escape = true;
    }
    return false;
  }
};

}  // namespace tarvix
