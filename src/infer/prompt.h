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

// The tool text the encoder reads: every name value of `tools_json` in its
// tool's snake case, then compacted. `tools` is parse_tools of the same text.
std::string prompt_tool_text(std::string_view tools_json, const std::vector<Tool>& tools);
// build_prompt of the query's ids and the tool text's ids; empty when neither
// text has an id or max_enc_len is 0.
std::vector<std::uint32_t> encode_prompt(const Tokenizer& tokenizer, std::string_view query,
                                         std::string_view tool_text, std::uint64_t max_enc_len);
// The text of generated ids as the engine prints it: decoded, the leading
// piece removed, the tools' snake-case names turned back into their own.
std::string call_text(const Tokenizer& tokenizer, const std::vector<std::uint32_t>& ids,
                      const std::vector<Tool>& tools);

// Ids at or beyond vocab_size (from a vocabulary longer than the model's)
// become the unknown id 3, so that none reaches the embedding.
void clamp_ids(std::vector<std::uint32_t>& ids, std::uint64_t vocab_size);

}  // namespace tarvix
