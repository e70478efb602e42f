// Text transformations around the model: tool names to snake case and
// compaction on the way in; leading-piece removal and the caller's names
// restored on the way out. Byte scanners that never fail.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infer/tokenizer.h"
#include "infer/tools.h"

namespace tarvix {

using NamePairs = std::vector<std::pair<std::string, std::string>>;  // (from, to)

// (name, snake_name) for every tool whose name is not already snake case.
NamePairs inbound_pairs(const std::vector<ToolSpec>& tools);
// (snake_name, name) for the same tools, in tool-list order.
NamePairs outbound_pairs(const std::vector<ToolSpec>& tools);

std::string replace_name_values(std::string_view text, const NamePairs& pairs);
std::string compact_json(std::string_view text);
// Removes token_piece(4) once from the front (vocabularies of 5+ entries).
std::string remove_leading_piece(std::string text, const Tokenizer& tokenizer);

}  // namespace tarvix
