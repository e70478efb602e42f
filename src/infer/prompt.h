// The prompt and the text transformations around the model: tool names to
// snake case and compaction on the way in, the encoder's id list; leading-piece
// removal and the caller's names restored on the way out. None of them fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infer/tokenizer.h"
#include "infer/tools.h"

namespace tarvix {

using NamePairs = std::vector<std::pair<std::string, std::string>>;  // (from, to)

// (name, snake_name) for every tool whose name is not already snake case.
NamePairs inbound_pairs(const std::vector<Tool>& tools);
// (snake_name, name) for the same tools, in tool-list order.
NamePairs outbound_pairs(const std::vector<Tool>& tools);

std::string replace_name_values(std::string_view text, const NamePairs& pairs);
std::string compact_json(std::string_view text);
// Removes token_piece(4) once from the front (vocabularies of 5+ entries).
std::string remove_leading_piece(std::string text, const Tokenizer& tokenizer);

// The encoder prompt: the first query ids (at most max_enc_len - 2), the
// separator 5, then as many tool ids as still fit in max_enc_len (>= 1).
std::vector<std::uint32_t> build_prompt(const std::vector<std::uint32_t>& query_ids,
                                        const std::vector<std::uint32_t>& tool_ids,
                                        std::uint64_t max_enc_len);

// Ids at or beyond vocab_size (from a vocabulary longer than the model's)
// become the unknown id 3, so that none reaches the embedding.
void clamp_ids(std::vector<std::uint32_t>& ids, std::uint64_t vocab_size);

}  // namespace tarvix
