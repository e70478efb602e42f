// Safetensors reader: the 8-byte length frame, a lenient single-pass scanner
// over the header object, the tensor table and metadata strings, and the
// decoding of F32 / BF16 / F16 / I8 / I4 tensors to floats on demand.
#include "infer/safetensors.h"

#include <cstring>
#include <utility>

#include "core/numbers.h"
#include "infer/json_scan.h"
#include "infer/unicode.h"
#include "infer/warn.h"

namespace tarvix {
namespace {

struct RawEntry {
  std::string_view key;    // between the key's quotes, escapes kept
  std::string_view value;  // raw value text, untrimmed
};

// Splits the inside of an object (braces removed) into raw key / value texts.
// Entries are separated by ASCII space and commas (the field scanners use
// Unicode White_Space). Whatever the scanner cannot follow ends the scan
// quietly. Every step moves forward, so a header is walked once.
std::vector<RawEntry> scan_object(std::string_view text) {
  std::vector<RawEntry> entries;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (true) {
    i = skip_space_and_commas(text, i);
    if (i >= n || text[i] != '"') break;

    const std::size_t key_close = find_unescaped_quote(text, i + 1);
    if (key_close == std::string_view::npos) break;
    const std::string_view key = text.substr(i + 1, key_close - i - 1);

    const std::size_t colon = text.find(':', key_close + 1);
    if (colon == std::string_view::npos) break;
    i = skip_ascii_space(text, colon + 1);
    if (i >= n) break;

    const std::size_t start = i;
    std::size_t end = n;
    if (text[i] == '"') {
      const std::size_t close = find_unescaped_quote(text, i + 1);
      if (close != std::string_view::npos) end = close + 1;
    } else if (text[i] == '{') {
      // Brackets inside quoted strings count like any other byte.
      std::size_t depth = 0;
      for (std::size_t k = i; k < n; ++k) {
        const char c = text[k];
        if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (depth <= 1) {
            end = k + 1;
            break;
          }
          --depth;
        }
      }
    } else {
      const std::size_t stop = text.find_first_of(",}", i);
      if (stop != std::string_view::npos) end = stop;
    }
    entries.push_back(RawEntry{key, text.substr(start, end - start)});
    i = end;
    if (i >= n) break;
  }
  return entries;
}

// Text between the outer braces when the trimmed text is "{...}".
std::optional<std::string_view> object_inner(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t.size() < 2 || t.front() != '{' || t.back() != '}') return std::nullopt;
  return t.substr(1, t.size() - 2);
}

// "dtype": the first quoted string after the first colon after "\"dtype\"".
std::optional<std::string_view> find_dtype(std::string_view value) {
  constexpr std::string_view kField = "\"dtype\"";
  const std::size_t at = value.find(kField);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t colon = value.find(':', at + kField.size());
  if (colon == std::string_view::npos) return std::nullopt;
  const std::size_t open = skip_white_space(value, colon + 1);
  if (open >= value.size() || value[open] != '"') return std::nullopt;
  const std::size_t close = value.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return value.substr(open + 1, close - open - 1);
}

// The list after the field "\"<name>\"": from the first "[" after it to the
// first "]" after that, split at ",", each piece trimmed and parsed. "[]" is
// one empty piece and fails.
std::optional<std::vector<std::uint64_t>> find_u64_list(std::string_view value,
                                                        std::string_view quoted_field) {
  const std::size_t at = value.find(quoted_field);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t open = value.find('[', at + quoted_field.size());
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = value.find(']', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view list = value.substr(open + 1, close - open - 1);
  std::vector<std::uint64_t> out;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::optional<std::uint64_t> v = parse_u64(trim_white_space(list.substr(0, comma)));
    if (!v) return std::nullopt;
    out.push_back(*v);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<DType> dtype_from_text(std::string_view s) {
  if (s == "F32") return DType::F32;
  if (s == "BF16") return DType::BF16;
  if (s == "F16") return DType::F16;
  if (s == "I8") return DType::I8;
  if (s == "I4") return DType::I4;
  return std::nullopt;
}

Result<TensorEntry> parse_tensor(std::string_view name, std::string_view value) {
  const std::string tensor_name(name);
  const std::optional<std::string_view> dtype_text = find_dtype(value);
  if (!dtype_text) return invalid_data("missing dtype for " + tensor_name);
  std::optional<std::vector<std::uint64_t>> shape = find_u64_list(value, "\"shape\"");
  if (!shape) return invalid_data("missing shape for " + tensor_name);
  const std::optional<std::vector<std::uint64_t>> offsets =
      find_u64_list(value, "\"data_offsets\"");
  if (!offsets) return invalid_data("missing data_offsets for " + tensor_name);
  if (offsets->size() != 2) return invalid_data("data_offsets must have 2 elements");
  const std::optional<DType> dtype = dtype_from_text(*dtype_text);
  if (!dtype) return invalid_data("unknown dtype " + std::string(*dtype_text));

  TensorEntry entry;
  entry.dtype = *dtype;
  entry.shape = std::move(*shape);
  entry.data_offsets[0] = (*offsets)[0];
  entry.data_offsets[1] = (*offsets)[1];
  return entry;
}

// Metadata object: quoted values lose their quotes, anything else is kept
// verbatim (a bare 256 followed by a space keeps the space). A repeated key
// keeps its last value and its first place in `order`.
void parse_metadata(std::string_view value, std::map<std::string, std::string, std::less<>>& out,
                    std::vector<std::string>& order) {
  out.clear();
  order.clear();
  const std::optional<std::string_view> inner = object_inner(value);
  if (!inner) return;
  for (const RawEntry& e : scan_object(*inner)) {
    std::string_view v = e.value;
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (out.insert_or_assign(std::string(e.key), std::string(v)).second) {
      order.emplace_back(e.key);
    }
  }
}

std::uint64_t read_u64_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::uint32_t read_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint16_t read_u16_le(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

float float_from_bits(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// IEEE half -> single, exact. Half bits: s(15) e(14..10) m(9..0).
float half_to_float(std::uint16_t h) {
  const std::uint32_t s = (h >> 15) & 1u;
  const std::uint32_t e = (h >> 10) & 0x1Fu;
  const std::uint32_t m = h & 0x3FFu;
  if (e == 31) return float_from_bits((s << 31) | 0x7F800000u | (m << 13));
  if (e == 0) {
    // Subnormal (or zero): m * 2^-24 is exact in single precision.
    const float v = static_cast<float>(m) * 0x1p-24f;
    return s ? -v : v;
  }
  return float_from_bits((s << 31) | ((e + 112) << 23) | (m << 13));
}

// The exact product of the shape in decimal, for the warning when the
// volume does not fit in 64 bits. Limbs are base 10^9, least significant first.
// Each factor costs time in proportion to the limbs so far, so a header with
// a huge list of huge dimensions would take quadratic time: past kMaxLimbs
// (576 digits) the text is "over 10^576" instead.
std::string volume_decimal(const std::vector<std::uint64_t>& shape) {
  constexpr std::uint64_t kBase = 1000000000;
  constexpr std::size_t kMaxLimbs = 64;
  std::vector<std::uint64_t> limbs{1};
  for (std::uint64_t d : shape) {
    if (limbs.size() > kMaxLimbs) return "over 10^" + std::to_string(9 * kMaxLimbs);
    // Multiply by d one base-10^9 digit of d at a time so every partial sum
    // stays below 2^64: limb, digit < 10^9 and carry < 10^9 + 2.
    std::vector<std::uint64_t> acc(limbs.size() + 3, 0);
    for (std::size_t shift = 0; d > 0; ++shift, d /= kBase) {
      const std::uint64_t digit = d % kBase;
      std::uint64_t carry = 0;
      for (std::size_t j = 0; j < limbs.size() || carry; ++j) {
        std::uint64_t cur = acc[j + shift] + carry;
        if (j < limbs.size()) cur += limbs[j] * digit;
        acc[j + shift] = cur % kBase;
        carry = cur / kBase;
      }
    }
    while (acc.size() > 1 && acc.back() == 0) acc.pop_back();
    limbs = std::move(acc);
  }
  std::string out = std::to_string(limbs.back());
  for (std::size_t j = limbs.size() - 1; j-- > 0;) {
    const std::string part = std::to_string(limbs[j]);
    out.append(9 - part.size(), '0');
    out += part;
  }
  return out;
}

std::string shape_text(const std::vector<std::uint64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  out += ']';
  return out;
}

// The volume of an I4 tensor's shape. A volume beyond 2^64 - 1 must not wrap
// (it could wrap onto the element count); `overflow` marks it, and it never
// matches. A zero dimension makes the whole volume zero.
struct I4Volume {
  std::uint64_t volume = 1;
  bool overflow = false;
  bool matches(std::uint64_t elements) const { return !overflow && volume == elements; }
};

I4Volume i4_volume(const std::vector<std::uint64_t>& shape) {
  I4Volume v;
  for (std::uint64_t d : shape) {
    if (d == 0) return I4Volume{0, false};
    if (v.overflow || !checked_mul(v.volume, d, &v.volume)) v.overflow = true;
  }
  return v;
}

// 4-bit elements: two's complement nibbles, low nibble holds the even index.
std::optional<std::vector<float>> decode_i4(const std::uint8_t* p, std::size_t len,
                                            const std::vector<std::uint64_t>& shape) {
  // len <= vector::max_size() < 2^63, so 2 * len fits.
  const std::uint64_t elements = 2 * static_cast<std::uint64_t>(len);
  const I4Volume checked = i4_volume(shape);
  const bool overflow = checked.overflow;
  const std::uint64_t volume = checked.volume;
  if (!checked.matches(elements)) {
    const std::string vol = overflow ? volume_decimal(shape) : std::to_string(volume);
    warn_line("[tarvix] I4 tensor shape mismatch: bytes*2=" + std::to_string(elements) +
              " but shape=" + shape_text(shape) + " (vol=" + vol + "); returning empty");
    return std::nullopt;
  }
  std::vector<float> out(2 * len);
  for (std::size_t i = 0; i < len; ++i) {
    const int lo = p[i] & 0x0F;
    const int hi = p[i] >> 4;
    out[2 * i] = static_cast<float>(lo < 8 ? lo : lo - 16);
    out[2 * i + 1] = static_cast<float>(hi < 8 ? hi : hi - 16);
  }
  return out;
}

}  // namespace

const char* dtype_name(DType dtype) {
  switch (dtype) {
    case DType::F32: return "F32";
    case DType::BF16: return "BF16";
    case DType::F16: return "F16";
    case DType::I8: return "I8";
    case DType::I4: return "I4";
  }
  return "?";
}

Result<SafeTensors> SafeTensors::parse(std::vector<std::uint8_t> buffer) {
  // Moving the buffer in here means it is freed when this call returns,
  // whichever way it returns.
  const std::vector<std::uint8_t> input = std::move(buffer);
  if (input.size() <= 7) return invalid_data("buffer too short");
  const std::uint64_t n = read_u64_le(input.data());
  if (n > input.size() - 8) return invalid_data("truncated header");
  const std::size_t header_end = 8 + static_cast<std::size_t>(n);

  const std::string_view header(reinterpret_cast<const char*>(input.data()) + 8,
                                static_cast<std::size_t>(n));
  if (!is_valid_utf8(header)) return invalid_data("invalid UTF-8 header");
  const std::optional<std::string_view> inner = object_inner(header);
  if (!inner) return invalid_data("expected JSON object");

  SafeTensors st;
  std::uint64_t index = 0;
  for (const RawEntry& e : scan_object(*inner)) {
    if (e.key == "__metadata__") {
      parse_metadata(e.value, st.metadata, st.metadata_order);
      continue;
    }
    Result<TensorEntry> entry = parse_tensor(e.key, e.value);
    if (!entry.ok()) return entry.error();
    entry.value().header_index = index++;
    st.tensors.insert_or_assign(std::string(e.key), entry.take());
  }
  st.data.assign(input.begin() + static_cast<std::ptrdiff_t>(header_end), input.end());
  return st;
}

const std::string* SafeTensors::metadata_value(std::string_view key) const {
  const auto it = metadata.find(key);
  return it == metadata.end() ? nullptr : &it->second;
}

namespace {

// The entry's bytes when start <= end <= data.size(); an error otherwise, so
// a bad range is never read.
Result<std::pair<const std::uint8_t*, std::size_t>> tensor_span(
    const std::vector<std::uint8_t>& data, std::string_view name, const TensorEntry& entry) {
  const std::uint64_t start = entry.data_offsets[0];
  const std::uint64_t end = entry.data_offsets[1];
  if (start > end || end > data.size()) {
    return invalid_data("tensor offset out of range: " + std::string(name));
  }
  return std::make_pair(data.data() + start, static_cast<std::size_t>(end - start));
}

}  // namespace

Result<std::optional<std::vector<float>>> SafeTensors::tensor_f32(std::string_view name) const {
  const auto it = tensors.find(name);
  if (it == tensors.end()) return std::optional<std::vector<float>>();
  const TensorEntry& entry = it->second;
  const auto span = tensor_span(data, name, entry);
  if (!span.ok()) return span.error();
  const std::uint8_t* p = span.value().first;
  const std::size_t len = span.value().second;

  std::vector<float> out;
  switch (entry.dtype) {
    case DType::F32:
      out.resize(len / 4);
      for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = float_from_bits(read_u32_le(p + 4 * i));
      }
      break;
    case DType::BF16:
      out.resize(len / 2);
      for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = float_from_bits(static_cast<std::uint32_t>(read_u16_le(p + 2 * i)) << 16);
      }
      break;
    case DType::F16:
      out.resize(len / 2);
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = half_to_float(read_u16_le(p + 2 * i));
      break;
    case DType::I8:
      out.resize(len);
      for (std::size_t i = 0; i < len; ++i) {
        out[i] = static_cast<float>(p[i] < 128 ? int{p[i]} : int{p[i]} - 256);
      }
      break;
    case DType::I4:
      return decode_i4(p, len, entry.shape);
  }
  return std::optional<std::vector<float>>(std::move(out));
}

Result<std::optional<std::uint64_t>> SafeTensors::element_count(std::string_view name) const {
  const auto it = tensors.find(name);
  if (it == tensors.end()) return std::optional<std::uint64_t>();
  const TensorEntry& entry = it->second;
  const auto span = tensor_span(data, name, entry);
  if (!span.ok()) return span.error();
  const std::uint64_t len = span.value().second;
  switch (entry.dtype) {
    case DType::F32: return std::optional<std::uint64_t>(len / 4);
    case DType::BF16:
    case DType::F16: return std::optional<std::uint64_t>(len / 2);
    case DType::I8: return std::optional<std::uint64_t>(len);
    case DType::I4: break;
  }
  if (!i4_volume(entry.shape).matches(2 * len)) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(2 * len);
}

Result<std::optional<std::vector<std::uint8_t>>> SafeTensors::tensor_bytes(
    std::string_view name) const {
  const auto it = tensors.find(name);
  if (it == tensors.end()) return std::optional<std::vector<std::uint8_t>>();
  const auto span = tensor_span(data, name, it->second);
  if (!span.ok()) return span.error();
  const std::uint8_t* p = span.value().first;
  return std::optional<std::vector<std::uint8_t>>(
      std::vector<std::uint8_t>(p, p + span.value().second));
}

}  // namespace tarvix
