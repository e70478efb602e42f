// RMS norm, the gated feed-forward block and the sigmoid-gated residual
// update. Every sum runs in index order in single precision.
#include "core/layers.h"

#include <cassert>
#include <cmath>
#include <vector>

#include "core/vexp.h"

namespace tarvix {

// r = sqrtf(sum(x[i] * x[i]) / n + 1e-6f); x[i] = ((w[i] + 1) * x[i]) * (1 / r).
// The sum starts from -0.0 so an all-(-0.0) row keeps its sign bits.
void rms_norm(float* x, std::uint64_t n, const Tensor& w) {
  if (n == 0) return;
  float s = -0.0f;
  for (std::uint64_t i = 0; i < n; ++i) s = s + x[i] * x[i];
  const float r = sqrtf(s / static_cast<float>(n) + 1e-6f);
  const float inv = 1.0f / r;
  const std::uint64_t m = n < w.size() ? n : w.size();
  for (std::uint64_t i = 0; i < m; ++i) x[i] = ((w[i] + 1.0f) * x[i]) * inv;
}

namespace {

// max with NaN handling of C's fmaxf: a NaN operand yields the other one.
inline float max_num(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

}  // namespace

// Relu:   max(g, 0) * max(u, 0)
// SwiGlu: (g * (1 / (expf(-g) + 1))) * u
// GeGlu:  t = tanhf((g + g * (g * (g * 0.044715f))) * 0.7978846f);
//         u * ((g * 0.5f) * (t + 1))
float activate(Activation kind, float g, float u) {
  switch (kind) {
    case Activation::Relu:
      return max_num(g, 0.0f) * max_num(u, 0.0f);
    case Activation::SwiGlu:
      return (g * (1.0f / (expf(-g) + 1.0f))) * u;
    case Activation::GeGlu: {
      const float t = tanhf((g + g * (g * (g * 0.044715f))) * 0.7978846f);
      return u * ((g * 0.5f) * (t + 1.0f));
    }
  }
  return 0.0f;
}

void activate_all(Activation kind, float* g, const float* u, std::uint64_t n) {
  if (kind != Activation::SwiGlu) {
    for (std::uint64_t i = 0; i < n; ++i) g[i] = activate(kind, g[i], u[i]);
    return;
  }
  constexpr std::uint64_t kChunk = 256;
  float e[kChunk];  // expf(-g) of one chunk
  for (std::uint64_t i0 = 0; i0 < n; i0 += kChunk) {
    const std::uint64_t len = n - i0 < kChunk ? n - i0 : kChunk;
    for (std::uint64_t k = 0; k < len; ++k) e[k] = -g[i0 + k];
    exp_floats(e, e, len);
    for (std::uint64_t k = 0; k < len; ++k) {
      const float gk = g[i0 + k];
      g[i0 + k] = (gk * (1.0f / (e[k] + 1.0f))) * u[i0 + k];
    }
  }
}

void feed_forward(const FeedForward& ffn, const float* x, float* y, Tensor& scratch) {
  const std::uint64_t hidden = ffn.gate_proj.out_feat;
  assert(ffn.up_proj.out_feat == hidden && ffn.down_proj.in_feat == hidden);
  if (scratch.size() < 2 * hidden) scratch.resize(2 * hidden);
  float* g = scratch.data();           // hidden: gate, then activated
  float* u = scratch.data() + hidden;  // hidden: up
  matvec(ffn.gate_proj, x, g);
  matvec(ffn.up_proj, x, u);
  activate_all(ffn.activation, g, u, hidden);
  matvec(ffn.down_proj, g, y);
}

void gated_residual(float* x, float gate, const float* branch, std::uint64_t n) {
  const float w = 1.0f / (expf(-gate) + 1.0f);
  for (std::uint64_t i = 0; i < n; ++i) x[i] = x[i] + w * branch[i];
}

}  // namespace tarvix
