// Vocabulary text and tokenizer: U+2581 word-boundary normalisation, greedy
// longest match (vocabulary without scores) or score-ranked merging (with
// scores), byte-token fallback, and ids back to pieces and text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvix {

class Tokenizer {
 public:
  static constexpr std::uint32_t kUnknownId = 3;

  // Accepts every text; one token per line, optional score after a tab.
  static Tokenizer from_vocab_text(std::string_view text);

  std::vector<std::uint32_t> encode(std::string_view text) const;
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

 private:
  std::vector<std::string> id_to_token_;
  std::vector<float> scores_;
  std::unordered_map<std::string, std::uint32_t> token_to_id_;
  std::size_t max_token_len_ = 0;
};

}  // namespace tarvix
