// The safetensors weights container: a strict outer frame, a lenient scanner
// for the header object, the tensor table and the metadata strings, and
// on-demand decoding of tensors to floats or raw bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace tarvix {

enum class DType : std::uint8_t { F32, BF16, F16, I8, I4 };

// Failure kinds of the reader; each has one fixed message (see safetensors.cpp).
enum class SafeTensorsError : std::uint8_t {
  BufferTooShort,       // "buffer too short"
  TruncatedHeader,      // "truncated header"
  InvalidUtf8Header,    // "invalid UTF-8 header"
  ExpectedObject,       // "expected JSON object"
  MissingDtype,         // "missing dtype for {}"
  MissingShape,         // "missing shape for {}"
  MissingDataOffsets,   // "missing data_offsets for {}"
  DataOffsetsLength,    // "data_offsets must have 2 elements"
  UnknownDtype,         // "unknown dtype {}"
  OffsetOutOfRange,     // "tensor offset out of range: {}" (on read)
};

struct TensorEntry {
  DType dtype = DType::F32;
  std::vector<std::uint64_t> shape;
  std::uint64_t data_offsets[2] = {0, 0};  // [start, end) into data
  // Position among the header's entries (of the last one, for a name written
  // twice); tools that rewrite a file keep this order.
  std::uint64_t header_index = 0;
};

class SafeTensors {
 public:
  // Consumes the buffer (released before returning, on success and failure).
  static Result<SafeTensors> parse(std::vector<std::uint8_t> buffer);

  // The metadata string under key, byte-compared; nullptr when absent.
  const std::string* metadata_value(std::string_view key) const;

  // Decoded floats in storage order. nullopt when the name is absent or an
  // I4 tensor fails its shape check (with a warning line). An error when the
  // tensor's offsets run backwards or past the data area: such a tensor is
  // never read.
  Result<std::optional<std::vector<float>>> tensor_f32(std::string_view name) const;
  // The length tensor_f32 returns, without decoding and without its warning:
  // nullopt when the name is absent or an I4 tensor fails its shape check.
  Result<std::optional<std::uint64_t>> element_count(std::string_view name) const;
  // Raw bytes data[start, end), same absence and error rules (no I4 check).
  Result<std::optional<std::vector<std::uint8_t>>> tensor_bytes(std::string_view name) const;

  std::vector<std::uint8_t> data;                // the data area
  std::map<std::string, TensorEntry, std::less<>> tensors;
  std::map<std::string, std::string, std::less<>> metadata;
  // The metadata keys in the order first written, for tools that rewrite a file.
  std::vector<std::string> metadata_order;
};

const char* dtype_name(DType dtype);

}  // namespace tarvix
