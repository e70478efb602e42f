// The strict decimal parsers. parse_f32 checks the grammar itself and leaves
// only the rounding to strtof.
#include "core/numbers.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace tarvix {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_case(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (to_lower(text[i]) != word[i]) return false;
  }
  return true;
}

// Decimal form after the sign: digits [. digits] | . digits, then an optional
// exponent with at least one digit.
bool is_decimal(std::string_view s) {
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) { ++i; ++int_digits; }
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) { ++i; ++frac_digits; }
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) { ++i; ++exp_digits; }
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<float> parse_f32(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  const bool word = equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity") ||
                    equals_ignore_case(body, "nan");
  if (!word && !is_decimal(body)) return std::nullopt;
  // The grammar is a subset of strtof's, so strtof consumes the whole copy
  // and rounds it once, correctly, to float ("C" numeric locale). Overflow
  // yields an infinity and underflow a subnormal or zero, as rounding should.
  const std::string copy(text);
  const int saved_errno = errno;
  char* end = nullptr;
  const float value = std::strtof(copy.c_str(), &end);
  errno = saved_errno;
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

}  // namespace tarvix
