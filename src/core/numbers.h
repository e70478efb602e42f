// Checked unsigned arithmetic and the strict decimal parsers, shared by the
// configuration and the readers of outside bytes. Every size read from a file
// is multiplied with checked_mul before it is compared or allocated; the
// parsers accept one grammar (no white space, no hex, no locale forms) so
// that a value means the same thing on every machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvix {

// *out = a * b; false (and *out unchanged) when the product does not fit in
// 64 bits.
inline bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
  std::uint64_t product;
  if (__builtin_mul_overflow(a, b, &product)) return false;
  *out = product;
  return true;
}

// a * b for buffer sizes derived from the configuration; UINT64_MAX when the
// product does not fit, so that allocating it fails (std::length_error, which
// the loader turns into a load error) instead of wrapping to a short buffer.
inline std::uint64_t size_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = UINT64_MAX;
  checked_mul(a, b, &product);
  return product;
}

// Unsigned decimal integer (metadata values, the safetensors header's shapes
// and offsets): optional leading '+', digits only, fits in 64 bits, nothing
// else (no white space). Anything else is nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// Metadata float: optional sign, digits with optional fraction and exponent,
// or inf / infinity / nan in any letter case; no surrounding white space.
// Rounded once to the nearest 32-bit float.
std::optional<float> parse_f32(std::string_view text);

}  // namespace tarvix
