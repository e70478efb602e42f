// libFuzzer entry for the safetensors reader: parse arbitrary bytes, then
// decode every tensor both ways. Build with -fsanitize=fuzzer,address and
// link tarvix_infer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "infer/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  auto parsed = tarvix::SafeTensors::parse(std::vector<std::uint8_t>(bytes, bytes + size));
  if (!parsed.ok()) return 0;
  const tarvix::SafeTensors& st = parsed.value();
  for (const auto& kv : st.tensors) {
    (void)st.tensor_f32(kv.first);
    (void)st.tensor_bytes(kv.first);
  }
  return 0;
}
