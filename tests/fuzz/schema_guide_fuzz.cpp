// libFuzzer entry for the schema guide and the JSON reader behind it. The
// input is a tool list, a NUL byte, then a stream of bytes each choosing one
// of the allowed ids of a small fixed vocabulary. After every step the
// allowed set must equal the ids allowed one by one, never be empty while the
// call is open (past the start), and hold only the stop id once it is closed;
// a closed call must read back as JSON. When the first choice is odd, string
// values are copied from the tool list's text, as from a request. The tool
// list is also read as JSON, and a value read must survive its compact text
// unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "infer/prompt.h"
#include "infer/schema_guide.h"
#include "infer/tokenizer.h"
#include "infer/tools.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const std::shared_ptr<const tarvix::GuideVocab>& vocab() {
  static const auto v = [] {
    std::vector<std::string> p = {"<pad>", "<s>", "<r>", "<unk>", "<call>", "<sep>"};
    for (int b = 0; b < 256; ++b) p.push_back(tarvix::Tokenizer::byte_token(static_cast<unsigned char>(b)));
    for (const char* s : {"{\"", "\":\"", "\",\"", "\"}}", "\":{\"", "\":", ",\"", "}}", "name", "arguments",
                          "get_weather", "city", " Paris", "true", "null", "12", "-0.5e3", "\\u00e9", "\"]",
                          "[\"", "\xC3\xA9"}) {
      p.push_back(s);
    }
    return tarvix::GuideVocab::create(p);
  }();
  return v;
}

std::vector<std::uint32_t> allowed_ids(const tarvix::SchemaGuide& guide) {
  std::vector<std::uint64_t> words;
  guide.allowed(words);
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < words.size() * 64; ++i) {
    if ((words[i / 64] >> (i % 64)) & 1) ids.push_back(static_cast<std::uint32_t>(i));
  }
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  const std::size_t cut = input.find('\0');
  const std::string_view tools_json = input.substr(0, cut);
  const std::string_view choices = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  if (const auto value = tarvix::parse_json(tools_json)) {
    const std::string compact = tarvix::compact_text(*value);
    const auto again = tarvix::parse_json(compact);
    check(again.has_value() && tarvix::compact_text(*again) == compact);
  }

  const auto tools = tarvix::parse_tools(tarvix::compact_json(tools_json));
  const bool copy = !choices.empty() && (static_cast<std::uint8_t>(choices[0]) & 1) != 0;
  tarvix::SchemaGuide guide =
      tarvix::SchemaGuide::create(tools, vocab(), copy ? tools_json : std::string_view());
  const std::size_t n = vocab()->size();
  std::string text;
  for (std::size_t step = 0; step <= choices.size(); ++step) {
    const std::vector<std::uint32_t> allowed = allowed_ids(guide);
    std::vector<std::uint32_t> one_by_one;
    for (std::uint32_t id = 0; id < n; ++id) {
      if (guide.allows(id)) one_by_one.push_back(id);
    }
    check(allowed == one_by_one);
    if (guide.complete()) {
      check(allowed == std::vector<std::uint32_t>{tarvix::kStartStopId});
      const auto call = tarvix::parse_json(text.substr(text.find('{')));
      check(call.has_value() && call->members.size() == 2);
      break;
    }
    for (const std::uint32_t id : allowed) check(id != tarvix::kStartStopId);
    // Every byte has a token here, so an open call always has a way on.
    check(!allowed.empty() || step == 0);
    if (allowed.empty() || step == choices.size()) break;
    const std::uint32_t id = allowed[static_cast<std::uint8_t>(choices[step]) % allowed.size()];
    check(guide.advance(id));
    if (id != tarvix::kLeadingPieceId) text += vocab()->bytes(id);
  }
  return 0;
}
