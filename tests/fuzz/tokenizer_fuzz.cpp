// libFuzzer entry for the vocabulary reader and both encoders: the bytes up
// to the first NUL are the vocabulary, the rest is the text to encode. Build
// with -fsanitize=fuzzer,address and link tarvix_infer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "infer/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(bytes), size);
  const std::size_t split = all.find('\0');
  const std::string_view vocab = all.substr(0, split);
  const std::string_view text = split == std::string_view::npos ? std::string_view() : all.substr(split + 1);
  const tarvix::Tokenizer tok = tarvix::Tokenizer::from_vocab_text(vocab);
  const auto ids = tok.encode(text);
  for (const std::uint32_t id : ids) {
    if (id >= tok.vocab_size() && id != tarvix::Tokenizer::kUnknownId) __builtin_trap();
    (void)tok.token_piece(id);
  }
  (void)tok.decode(ids);
  return 0;
}
