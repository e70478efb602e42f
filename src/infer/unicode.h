// UTF-8 decoding and the few Unicode character properties the scanners need:
// White_Space (normalisation, trimming) and Alphabetic, Numeric, Uppercase,
// Lowercase (snake-case names). Property tables are generated from the
// Unicode Character Database by scripts/gen_unicode_tables.py.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvix {

struct Utf8Char {
  char32_t cp;      // U+FFFD for an invalid sequence
  std::size_t len;  // bytes consumed, at least 1 while pos < size
};

// Decodes the character starting at byte pos (pos < text.size()). An invalid
// or truncated sequence yields U+FFFD with len 1.
Utf8Char decode_utf8(std::string_view text, std::size_t pos);
void append_utf8(std::string& out, char32_t cp);
bool is_valid_utf8(std::string_view text);
// Bytes decoded as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_white_space(char32_t cp);  // Unicode White_Space
bool is_alphabetic(char32_t cp);   // Unicode Alphabetic
bool is_numeric(char32_t cp);      // General_Category Nd, Nl or No
bool is_uppercase(char32_t cp);    // Unicode Uppercase
bool is_lowercase(char32_t cp);    // Unicode Lowercase
// Version of the Unicode Character Database the property tables come from.
const char* unicode_version();

// The first position at or after pos that does not start a White_Space
// character (or size()).
std::size_t skip_white_space(std::string_view text, std::size_t pos);
// Removes leading / trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_leading_white_space(std::string_view text);

}  // namespace tarvix
