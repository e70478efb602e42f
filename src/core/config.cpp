// Model configuration checks and derived sizes.
#include "core/config.h"

#include <cmath>

namespace tarvix {

// The zero checks run before the divisibility checks they guard, since d_model % num_heads and
// num_heads % num_kv_heads would otherwise divide by zero; only the first failing rule is
// reported.
Status ModelConfig::validate() const {
  if (num_heads == 0) return invalid_data("num_heads must be > 0");
  if (num_kv_heads == 0) return invalid_data("num_kv_heads must be > 0");
  if (d_model == 0) return invalid_data("d_model must be > 0");
  if (d_model % num_heads != 0) return invalid_data("d_model must be divisible by num_heads");
  if (num_heads % num_kv_heads != 0) {
    return invalid_data("num_heads must be divisible by num_kv_heads");
  }
  if (vocab_size == 0) return invalid_data("vocab_size must be > 0");
  return Status::success();
}

// With the default d_model of 512 this gives about 22.63.
float ModelConfig::embed_scale() const { return sqrtf(static_cast<float>(d_model)); }

}  // namespace tarvix
