// Rotary position embedding with split halves: element i of a head is paired
// with element i + head_dim / 2. One cos/sin table per model.
#pragma once

#include <cstdint>

#include "core/config.h"

namespace tarvix {

struct RopeTable {
  Tensor cos;                // (max_pos, half)
  Tensor sin;                // (max_pos, half)
  std::uint64_t max_pos = 0; // max(max_enc_len, max_dec_len)
  std::uint64_t half = 0;    // head_dim / 2

  static RopeTable create(const ModelConfig& config);
};

// Rotates x (n_tokens, n_heads, head_dim) in place; token t sits at position
// start_pos + t. Positions at or beyond table.max_pos have no row and are
// left unrotated, so nothing outside the table is ever read.
void apply_rope(const RopeTable& table, float* x, std::uint64_t n_tokens,
                std::uint64_t n_heads, std::uint64_t head_dim, std::uint64_t start_pos);

}  // namespace tarvix
