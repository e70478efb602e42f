// Vocabulary text and tokenizer: U+2581 word-boundary normalisation, greedy
// longest match (vocabulary without scores) or score-ranked merging (with
// scores), byte-token fallback, and ids back to pieces and text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "infer/token_ids.h"

namespace tarvix {

class Tokenizer {
 public:
  // Accepts every text; one token per line, optional score after a tab.
  static Tokenizer from_vocab_text(std::string_view text);

  std::vector<std::uint32_t> encode(std::string_view text) const;
  // encode() of a text already in normalize()'s form: nothing is trimmed and
  // no marker is added. A vocabulary whose tokens never span two runs of
  // characters can so encode a text run by run.
  std::vector<std::uint32_t> encode_normalized(std::string_view norm) const;
  // Token text with every U+2581 turned into a space; empty for an id at or
  // beyond vocab_size().
  std::string token_piece(std::uint32_t id) const;
  // Pieces concatenated (out-of-range ids skipped), leading white space removed.
  std::string decode(const std::vector<std::uint32_t>& ids) const;

  std::size_t vocab_size() const { return id_to_token_.size(); }
  bool scored() const { return !scores_.empty(); }
  const std::vector<std::string>& id_to_token() const { return id_to_token_; }
  const std::vector<float>& scores() const { return scores_; }
  std::size_t max_token_len() const { return max_token_len_; }

  // Exact-text lookup: the id of the last line holding `text`, if any.
  bool find(const std::string& text, std::uint32_t* id) const;

  // The text both modes encode: white space trimmed, a leading U+2581, and
  // every run of white space turned into one U+2581. Empty for blank input.
  static std::string normalize(std::string_view text);
  // "<0xNN>" with two uppercase hex digits.
  static std::string byte_token(unsigned char byte);

 private:
  static constexpr std::uint32_t kNoToken = 0xFFFFFFFFu;

  // Byte trie over every text in token_to_id_, used by greedy mode for the
  // longest match. Node 0 is the root; the children of node n are
  // edge_label_/edge_target_[first_edge, first_edge + n_edges), sorted by
  // label. Root children are also indexed directly by byte in root_child_.
  struct TrieNode {
    std::uint32_t first_edge = 0;
    std::uint32_t n_edges = 0;
    std::uint32_t id = kNoToken;  // token whose text ends here
  };

  void build_trie();
  std::uint32_t trie_child(std::uint32_t node, unsigned char byte) const;
  void encode_greedy(std::string_view text, std::vector<std::uint32_t>& ids) const;
  // Index: piece index type, 32 bits unless the text has 2^31 bytes or more.
  template <typename Index>
  void encode_scored(std::string_view text, std::vector<std::uint32_t>& ids) const;

  std::vector<std::string> id_to_token_;
  std::vector<float> scores_;
  std::unordered_map<std::string, std::uint32_t> token_to_id_;
  std::size_t max_token_len_ = 0;

  // Id of the byte token of every byte value, or kUnknownId.
  std::array<std::uint32_t, 256> byte_ids_{};
  // Greedy mode only (left empty in scored mode).
  std::vector<TrieNode> trie_nodes_;
  std::vector<unsigned char> edge_label_;
  std::vector<std::uint32_t> edge_target_;
  std::array<std::uint32_t, 256> root_child_{};  // 0 = no child
};

}  // namespace tarvix
