// The schema guide: a constraint under which every generated prefix stays a
// prefix of one compact call {"name":<a tool>,"arguments":{...}} whose
// arguments fit that tool's JSON schema, and which ends exactly at the call's
// closing brace. Built once per request from the tool list; the tables that
// depend only on the vocabulary are built once per engine (GuideVocab).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infer/token_ids.h"
#include "infer/tools.h"

namespace tarvix {

// Lexical states inside a free JSON string, after its opening quote: plain
// text, after a backslash, inside \uXXXX (hex digits left), and inside a
// multi-byte UTF-8 character (continuation bytes left; the first of them
// restricted after E0, ED, F0 and F4).
enum class StringState : std::uint8_t {
  Plain, Escape, Hex4, Hex3, Hex2, Hex1, Cont1, Cont2, Cont3, AfterE0, AfterED, AfterF0, AfterF4,
  Count
};
inline constexpr std::size_t kStringStates = static_cast<std::size_t>(StringState::Count);

// What one byte does to a free string: the next state, or the string ends
// (closing quote), or the byte is not allowed there.
struct StringStep {
  enum Result : std::uint8_t { Continue, Close, Reject } result;
  StringState next;
};
StringStep string_step(StringState state, std::uint8_t byte);

// Everything about the vocabulary that the guide needs and that does not
// depend on the request: the bytes every id stands for (a byte token <0xNN>
// as its byte), a byte trie of all content pieces, and for every string state
// the pieces that stay inside a free string and those that close it.
class GuideVocab {
 public:
  // pieces[id] = token_piece(id). Ids 0..5 and empty pieces are never content.
  static std::shared_ptr<const GuideVocab> create(const std::vector<std::string>& pieces);

  std::size_t size() const { return bytes_.size(); }
  // The bytes of id in a guided call (empty for control ids and ids >= size()).
  const std::string& bytes(std::uint32_t id) const;
  // Whether id 4 is the leading piece the output text drops.
  bool has_lead() const { return has_lead_; }

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::vector<std::string> bytes_;
  bool has_lead_ = false;
  std::shared_ptr<const Impl> impl_;
};

struct SchemaGrammar;  // the compiled tool list (schema_guide.cpp)
struct GuideState;     // the set of parser states

class SchemaGuide {
 public:
  // Compiles the tools' parameter schemas. Tools with the same snake name:
  // the later one wins, as for the name constraint. With a copy source (the
  // request), every string value must be copied from it: a non-empty run of
  // whole words of its JSON-escaped text, ASCII letters in either case, not
  // starting or ending with a space. Keys of
  // free objects stay free, and so do all strings when the source is blank,
  // longer than 8 KiB or not UTF-8.
  static SchemaGuide create(const std::vector<Tool>& tools, std::shared_ptr<const GuideVocab> vocab,
                            std::string_view copy_source = {});
  ~SchemaGuide();
  SchemaGuide(SchemaGuide&&) noexcept;
  SchemaGuide& operator=(SchemaGuide&&) noexcept;

  // Allowed ids as a bit set: bit id of words[id / 64]; words are resized to
  // cover the guide's vocabulary. The stop id is set exactly when complete().
  void allowed(std::vector<std::uint64_t>& words) const;
  bool allows(std::uint32_t id) const;
  // Feeds an allowed id; false (and no change) for an id that is not allowed.
  bool advance(std::uint32_t id);
  // The call's closing brace has been generated.
  bool complete() const;
  // No id is allowed (a schema nothing satisfies, or nesting past the limit).
  bool dead() const;

 private:
  SchemaGuide() = default;
  std::shared_ptr<const SchemaGrammar> grammar_;
  std::shared_ptr<const GuideVocab> vocab_;
  std::unique_ptr<GuideState> state_;
};

}  // namespace tarvix
