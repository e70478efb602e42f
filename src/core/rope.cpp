// Rotary table construction and the split-half rotation. The table holds
// cos/sin of pos / theta^(2i / head_dim) for every position the model serves.
#include "core/rope.h"

#include <cmath>

#include "core/numbers.h"

namespace tarvix {

// angle(pos, i) = (float)pos / powf(theta, (float)(i + i) / (float)head_dim),
// with i + i a float addition.
RopeTable RopeTable::create(const ModelConfig& config) {
  RopeTable table;
  const std::uint64_t d = config.head_dim();
  table.max_pos = config.rope_rows();
  table.half = d / 2;
  table.cos.assign(size_product(table.max_pos, table.half), 0.0f);
  table.sin.assign(size_product(table.max_pos, table.half), 0.0f);
  if (table.half == 0) return table;
  const float theta = config.rope_theta;
  const float d_f = static_cast<float>(d);
  for (std::uint64_t pos = 0; pos < table.max_pos; ++pos) {
    const float pos_f = static_cast<float>(pos);
    for (std::uint64_t i = 0; i < table.half; ++i) {
      const float i_f = static_cast<float>(i);
      const float exponent = (i_f + i_f) / d_f;
      const float angle = pos_f / powf(theta, exponent);
      table.cos[pos * table.half + i] = cosf(angle);
      table.sin[pos * table.half + i] = sinf(angle);
    }
  }
  return table;
}

// For each pair (a, b) = (x[i], x[half + i]) of a head at position pos:
//   x[i] = a * c - b * s;  x[half + i] = b * c + a * s
void apply_rope(const RopeTable& table, float* x, std::uint64_t n_tokens,
                std::uint64_t n_heads, std::uint64_t head_dim, std::uint64_t start_pos) {
  const std::uint64_t half = head_dim / 2 < table.half ? head_dim / 2 : table.half;
  if (half == 0) return;
  for (std::uint64_t t = 0; t < n_tokens; ++t) {
    const std::uint64_t pos = start_pos + t;
    if (pos >= table.max_pos || pos < start_pos) break;  // no row: left unrotated
    const float* c = table.cos.data() + pos * table.half;
    const float* s = table.sin.data() + pos * table.half;
    for (std::uint64_t h = 0; h < n_heads; ++h) {
      float* head = x + (t * n_heads + h) * head_dim;
      for (std::uint64_t i = 0; i < half; ++i) {
        const float a = head[i];
        const float b = head[head_dim / 2 + i];
        head[i] = a * c[i] - b * s[i];
        head[head_dim / 2 + i] = b * c[i] + a * s[i];
      }
    }
  }
}

}  // namespace tarvix
