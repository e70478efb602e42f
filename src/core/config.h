// Model hyper-parameters: defaults, derived sizes and validation. The record
// is filled from the weights file's metadata by the engine loader and then
// copied into the model; every size the numerics use comes from here.
#pragma once

#include <cstdint>
#include <vector>

#include "core/status.h"

namespace tarvix {

// Owned, contiguous float list; row-major when it holds a matrix. Shapes come
// from ModelConfig, never from the list itself.
using Tensor = std::vector<float>;

enum class Activation : std::uint8_t {
  Relu = 0,    // relu(gate) * relu(up)
  SwiGlu = 1,  // silu(gate) * up
  GeGlu = 2,   // gelu_tanh(gate) * up
};

struct ModelConfig {
  std::uint64_t d_model = 512;
  std::uint64_t num_heads = 8;
  std::uint64_t num_kv_heads = 4;
  std::uint64_t num_encoder_layers = 12;
  std::uint64_t num_decoder_layers = 8;
  std::uint64_t vocab_size = 8192;
  std::uint64_t max_enc_len = 1024;
  std::uint64_t max_dec_len = 512;
  std::uint64_t ffn_dim = 2048;
  float rope_theta = 10000.0f;
  Activation activation = Activation::Relu;
  bool no_feedforward = true;

  // Checks in a fixed order and reports the first failure as InvalidData.
  Status validate() const;

  // Derived sizes; only meaningful after validate() succeeded.
  std::uint64_t head_dim() const { return d_model / num_heads; }
  std::uint64_t kv_dim() const { return num_kv_heads * head_dim(); }
  std::uint64_t head_group() const { return num_heads / num_kv_heads; }
  std::uint64_t rope_rows() const { return max_enc_len > max_dec_len ? max_enc_len : max_dec_len; }
  std::uint64_t rope_half() const { return head_dim() / 2; }
  float embed_scale() const;  // sqrtf((float)d_model)
};

}  // namespace tarvix
