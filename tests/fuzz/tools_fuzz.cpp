// libFuzzer entry for the tool-list scanner and the constraint: the input is
// read as a tool list, then fed byte by byte to a decoder built from it as if
// it were generated output, asking for a bias after every byte. Build with
// -fsanitize=fuzzer,address and link tarvix_infer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infer/constrained.h"
#include "infer/tools.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const std::vector<tarvix::ToolSpec> tools = tarvix::parse_tools(text);
  // A small vocabulary of name fragments and JSON punctuation (ids in order).
  std::vector<std::pair<std::uint32_t, std::string>> pieces;
  for (const char* p : {"", "\"", "\",\"", "{\"", "a", "_", "get", "x\""}) {
    pieces.emplace_back(static_cast<std::uint32_t>(pieces.size()), p);
  }
  auto dec = tarvix::ConstrainedDecoder::create(tools, pieces);
  std::vector<float> bias(pieces.size() + 2);
  for (const char c : text) {
    dec.advance(static_cast<std::uint8_t>(c));
    dec.fill_bias(bias.data(), bias.size());
    for (const float v : bias) {
      if (v != 0.0f && v != tarvix::kDisallowed) __builtin_trap();
    }
    if (dec.tracker().window.size() > 13) __builtin_trap();
  }
  return 0;
}
