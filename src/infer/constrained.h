// Constrained decoding: a byte-level follower of the generated JSON that, while
// the model writes the tool-name string or an argument key, allows only tokens
// whose pieces continue (or complete) a known name. Bias 0.0 allows a token,
// -1.0e9 forbids it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "infer/tools.h"

namespace tarvix {

inline constexpr float kDisallowed = -1.0e9f;

class Trie {
 public:
  struct Node {
    std::map<std::uint8_t, std::uint32_t> children;
    bool terminal = false;
  };
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  Trie() : nodes_(1) {}
  void insert(std::string_view word);
  // Node reached from the root through bytes, or kNone.
  std::uint32_t walk(std::string_view bytes) const;
  std::uint32_t child(std::uint32_t node, std::uint8_t byte) const;
  bool terminal(std::uint32_t node) const { return nodes_[node].terminal; }
  const std::vector<Node>& nodes() const { return nodes_; }

 private:
  std::vector<Node> nodes_;  // node 0 is the root
};

enum class Capture : std::uint8_t { None, ToolName, ArgumentKey };

struct JsonTracker {
  std::string tool_name;
  std::string capture_buf;
  std::string window;  // last <= 13 bytes seen outside captures
  std::uint64_t args_depth = 0;
  std::uint64_t depth = 0;
  bool in_arguments = false;
  bool in_string = false;
  bool escape = false;
  Capture capture = Capture::None;

  void advance(std::uint8_t b);
};

// Everything about the vocabulary's pieces that does not depend on the
// request, built once per engine and shared by every request's decoder.
class PieceIndex {
 public:
  // One (id, piece) pair per vocabulary id; later pairs replace earlier ones.
  static std::shared_ptr<const PieceIndex> create(
      const std::vector<std::pair<std::uint32_t, std::string>>& pieces);

  const std::vector<std::string>& piece_table() const { return piece_table_; }

  // Writes 0.0 for every id t < min(V, table size) whose piece walks from
  // `start` through `trie` (a quote ends the walk: allowed iff at a terminal),
  // kDisallowed elsewhere; returns how many ids were allowed.
  std::size_t mask(const Trie& trie, std::uint32_t start, float* out, std::size_t V) const;

 private:
  std::vector<std::string> piece_table_;
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

class ConstrainedDecoder {
 public:
  static ConstrainedDecoder create(const std::vector<ToolSpec>& tools,
                                   const std::vector<std::pair<std::uint32_t, std::string>>& pieces);
  static ConstrainedDecoder create(const std::vector<ToolSpec>& tools,
                                   std::shared_ptr<const PieceIndex> pieces);

  // V floats, each 0.0 or kDisallowed; does not change the decoder.
  std::vector<float> bias(std::size_t V) const;
  // The same values written to out[0 .. V).
  void fill_bias(float* out, std::size_t V) const;
  // False when bias() would certainly be all zeros (no capture in progress).
  bool capturing() const { return tracker_.capture != Capture::None; }

  void advance(std::uint8_t b) { tracker_.advance(b); }
  void advance_token(std::uint32_t id);

  const JsonTracker& tracker() const { return tracker_; }
  const Trie& name_trie() const { return name_trie_; }

 private:
  Trie name_trie_;
  JsonTracker tracker_;
  std::shared_ptr<const PieceIndex> pieces_;
  std::map<std::string, Trie, std::less<>> param_tries_;
};

}  // namespace tarvix
