// UTF-8 decoding and Unicode character properties. The property functions
// other than White_Space read the range tables generated into
// unicode_tables.inc by scripts/gen_unicode_tables.py.
#include "infer/unicode.h"

namespace tarvix {

Utf8Char decode_utf8(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char b0 = s[pos];
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  // The lead byte sets the length and supplies its payload bits. 0xC0 and 0xC1, 0xF5 and above,
  // and stray continuation bytes are rejected at once.
  if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else return {0xFFFD, 1};
  // A sequence cut off by the end of the text gives U+FFFD with length 1, so callers advance one
  // byte and continue.
  if (pos + len > n) return {0xFFFD, 1};
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = s[pos + i];
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    // Each continuation byte adds six bits: C3 A9 gives (0x3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms such as E0 80 80, which decodes to 0. The other tests reject values
  // above U+10FFFF and UTF-16 surrogates such as ED A0 80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, len};
}

void append_utf8(std::string& out, char32_t cp) {
  // The byte count follows the value's range: U+1F600 takes four bytes, F0 9F 98 80.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_utf8(text, pos);
    // A literal U+FFFD in the input decodes with len 3; a replacement for an
    // invalid sequence always has len 1.
    if (c.cp == 0xFFFD && c.len == 1) return false;
    pos += c.len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Char c = decode_utf8(bytes, pos);
    // Invalid results always have length 1, so each invalid byte becomes its own U+FFFD. A literal
    // U+FFFD in the input is copied as its own three bytes.
    if (c.cp == 0xFFFD && c.len == 1) {
      append_utf8(out, 0xFFFD);
    } else {
      out.append(bytes.substr(pos, c.len));
    }
    pos += c.len;
  }
  return out;
}

bool is_white_space(char32_t cp) {
  // Covers tab through carriage return, space, NEL, no-break space and the listed wider
  // White_Space code points. An invalid byte decodes to U+FFFD and so never counts as white space.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const Utf8Char c = decode_utf8(text, pos);
    if (!is_white_space(c.cp)) break;
    pos += c.len;
  }
  return pos;
}

std::string_view trim_leading_white_space(std::string_view text) {
  return text.substr(skip_white_space(text, 0));
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_leading_white_space(text);
  const std::size_t begin = 0;
  std::size_t end = text.size();
  // Walks back one character at a time, stepping over continuation bytes to the lead byte.
  // Trimming stops at a character that is not white space, or where the decoded length does not
  // reach end, as with stray continuation bytes. For text ending in U+3000 (E3 80 80), start steps
  // back two bytes and that character is removed.
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const Utf8Char c = decode_utf8(text, start);
    if (start + c.len != end || !is_white_space(c.cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace {

struct CodeRange {
  char32_t lo, hi;  // inclusive
};

#include "infer/unicode_tables.inc"

// Binary search over sorted, disjoint ranges: the first range whose hi is at
// or above cp contains cp iff its lo is at or below cp.
template <std::size_t N>
bool in_table(const CodeRange (&table)[N], char32_t cp) {
  // For ranges {0x41,0x5A},{0x61,0x7A} and cp 0x60, the search lands on the second range because
  // 0x5A < 0x60, and that range's lo 0x61 is above cp, so the result is false. A cp above every hi
  // ends with lo == N.
  std::size_t lo = 0, hi = N;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (table[mid].hi < cp) lo = mid + 1;
    else hi = mid;
  }
  return lo < N && table[lo].lo <= cp;
}

}  // namespace

bool is_alphabetic(char32_t cp) { return in_table(kAlphabetic, cp); }
bool is_numeric(char32_t cp) { return in_table(kNumeric, cp); }
bool is_uppercase(char32_t cp) { return in_table(kUppercase, cp); }
bool is_lowercase(char32_t cp) { return in_table(kLowercase, cp); }

const char* unicode_version() { return TARVIX_UNICODE_VERSION; }

}  // namespace tarvix
