// libFuzzer entry for the safetensors reader: parse arbitrary bytes, then
// decode every tensor both ways and check the element counts against the
// byte range (an out-of-range or reversed range must be an error, never read).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "infer/safetensors.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  auto parsed = tarvix::SafeTensors::parse(std::vector<std::uint8_t>(bytes, bytes + size));
  if (!parsed.ok()) return 0;
  const tarvix::SafeTensors& st = parsed.value();
  check(st.data.size() <= size);
  for (const auto& [name, entry] : st.tensors) {
    const std::uint64_t start = entry.data_offsets[0];
    const std::uint64_t end = entry.data_offsets[1];
    const bool in_range = start <= end && end <= st.data.size();
    const auto floats = st.tensor_f32(name);
    const auto raw = st.tensor_bytes(name);
    check(floats.ok() == in_range && raw.ok() == in_range);
    if (!in_range) continue;
    const std::uint64_t len = end - start;
    check(raw.value().has_value() && raw.value()->size() == len);
    const auto& f = floats.value();
    switch (entry.dtype) {
      case tarvix::DType::F32: check(f && f->size() == len / 4); break;
      case tarvix::DType::BF16:
      case tarvix::DType::F16: check(f && f->size() == len / 2); break;
      case tarvix::DType::I8: check(f && f->size() == len); break;
      case tarvix::DType::I4: check(!f || f->size() == 2 * len); break;
    }
  }
  return 0;
}
