// Pre-norm layer pieces: RMS norm with weights stored as offsets from 1, the
// gated feed-forward block with its three activations, the sigmoid-gated
// residual update, and the encoder and decoder layer records.
#pragma once

#include <cstdint>
#include <optional>

#include "core/attn.h"
#include "core/config.h"
#include "core/quant.h"

namespace tarvix {

struct FeedForward {
  QuantLinear gate_proj;  // d_model -> ffn_dim
  QuantLinear up_proj;    // d_model -> ffn_dim
  QuantLinear down_proj;  // ffn_dim -> d_model
  Activation activation = Activation::Relu;
};

struct EncoderLayer {
  AttentionWeights self_attn;
  Tensor norm;                     // d_model
  std::optional<FeedForward> ffn;  // absent with no_feedforward
  Tensor ffn_norm;                 // d_model (empty without ffn)
  float self_attn_gate = 0.0f;
  float ffn_gate = 0.0f;
};

struct DecoderLayer {
  AttentionWeights self_attn;
  Tensor self_attn_norm;  // d_model
  AttentionWeights cross_attn;
  Tensor cross_attn_norm;  // d_model
  std::optional<FeedForward> ffn;
  Tensor ffn_norm;  // d_model (empty without ffn)
  float self_attn_gate = 0.0f;
  float cross_attn_gate = 0.0f;
  float ffn_gate = 0.0f;
};

// x[n] normalised in place; w[i] + 1 scales element i for i < w.size().
void rms_norm(float* x, std::uint64_t n, const Tensor& w);

// x: one normalised d_model vector; y receives d_model values. The block has
// the loader's shapes: gate_proj and up_proj d_model -> hidden, down_proj
// hidden -> d_model. scratch is caller-owned and grows to the two
// hidden-width vectors on first use, so a loop over tokens allocates once.
void feed_forward(const FeedForward& ffn, const float* x, float* y, Tensor& scratch);

// The activation of one (gate, up) pair.
float activate(Activation kind, float g, float u);
// g[i] = activate(kind, g[i], u[i]) for i < n, bit for bit; SwiGLU takes its
// exponentials from exp_floats().
void activate_all(Activation kind, float* g, const float* u, std::uint64_t n);

// x[i] += sigmoid(gate) * branch[i] for i < n.
void gated_residual(float* x, float gate, const float* branch, std::uint64_t n);

}  // namespace tarvix
