// The vocabulary ids with a fixed role in the pipeline. They are never read
// from the weights file or the vocabulary; ids 0 and 2 are reserved.
#pragma once

#include <cstdint>

namespace tarvix {

inline constexpr std::uint32_t kStartStopId = 1;     // the decoder's first input and its stop choice
inline constexpr std::uint32_t kUnknownId = 3;       // text the vocabulary cannot spell
inline constexpr std::uint32_t kLeadingPieceId = 4;  // its piece is removed once from the output's front
inline constexpr std::uint32_t kSeparatorId = 5;     // between query and tool text in the prompt
inline constexpr std::uint32_t kControlIds = 6;      // ids 0..5: never part of a call's text

}  // namespace tarvix
