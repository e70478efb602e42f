// Grouped-head attention with per-head RMS norms on queries and keys, the
// guarded softmax shared by all three attentions, and fixed-capacity
// key/value caches. Query head h reads key/value head h / (n_heads / n_kv_heads).
#pragma once

#include <cstdint>

#include "core/config.h"
#include "core/quant.h"
#include "core/rope.h"

namespace tarvix {

struct AttentionWeights {
  QuantLinear wq;  // d_model -> n_heads * head_dim
  QuantLinear wk;  // d_model -> kv_dim
  QuantLinear wv;  // d_model -> kv_dim
  QuantLinear wo;  // n_heads * head_dim -> d_model
  Tensor q_norm;   // head_dim
  Tensor k_norm;   // head_dim
};

// Head counts and width shared by every attention of one model.
struct AttnShape {
  std::uint64_t n_heads = 0;
  std::uint64_t n_kv_heads = 0;
  std::uint64_t head_dim = 0;

  std::uint64_t q_dim() const { return n_heads * head_dim; }
  std::uint64_t kv_dim() const { return n_kv_heads * head_dim; }
};

class KvCache {
 public:
  // Zero-filled buffers of capacity * n_kv_heads * head_dim floats each; the
  // attentions take only caches made here.
  static KvCache create(std::uint64_t capacity, std::uint64_t n_kv_heads, std::uint64_t head_dim);

  // Copies one kv_dim row of keys and values to position len; a full cache
  // ignores the call.
  void append(const float* k_row, const float* v_row);
  void reset() { len = 0; }

  std::uint64_t kv_dim() const { return n_kv_heads * head_dim; }

  Tensor k;  // (capacity, n_kv_heads, head_dim)
  Tensor v;  // (capacity, n_kv_heads, head_dim)
  // The keys again, by head and element with positions contiguous, so that
  // vector kernels score many positions per load:
  // kt[(h * head_dim + i) * capacity + p] = k[p * kv_dim + h * head_dim + i].
  Tensor kt;  // (n_kv_heads, head_dim, capacity)
  std::uint64_t len = 0;
  std::uint64_t capacity = 0;
  std::uint64_t n_kv_heads = 0;
  std::uint64_t head_dim = 0;
};

// One query head q[head_dim] over positions 0..m-1 of kv head g of
// keys/values laid out (positions, n_kv_heads, head_dim) with row stride
// kv_dim. out[head_dim] is overwritten; scores is scratch of at least m floats.
// m == 0 leaves out all zeros.
void attend(const float* q, const float* keys, const float* values, std::uint64_t m,
            std::uint64_t kv_dim, std::uint64_t g, std::uint64_t head_dim,
            float* scores, float* out);

// attend() with keys of head g read transposed: element i of position p at
// kt[(g * head_dim + i) * kt_stride + p], m <= kt_stride. Runs the scores and
// the weighted sum on the vector kernels of kernel_isa(); bit-identical to
// attend() over the same keys.
void attend_transposed(const float* q, const float* kt, std::uint64_t kt_stride,
                       const float* values, std::uint64_t m, std::uint64_t kv_dim,
                       std::uint64_t g, std::uint64_t head_dim, float* scores, float* out);

// Buffers of one attention call, allocated once and reused: per request for
// decoder steps, per pass for the encoder. A buffer found too small grows, so
// a short scratch costs an allocation, never a wrong read.
struct AttnScratch {
  Tensor q;       // (rows, n_heads, head_dim)
  Tensor k;       // (rows, n_kv_heads, head_dim)
  Tensor v;       // (rows, n_kv_heads, head_dim)
  Tensor o;       // (rows, n_heads, head_dim)
  Tensor kt;      // (n_kv_heads, head_dim, rows), encoder keys transposed
  Tensor scores;  // positions attended (4 rows of them in the encoder's vector path)

  // Room for `rows` token rows attending over up to `positions` positions.
  static AttnScratch create(const AttnShape& shape, std::uint64_t rows, std::uint64_t positions);
  void reserve(const AttnShape& shape, std::uint64_t rows, std::uint64_t positions);
};

// h: n normalised rows of d_model; out: n rows of d_model (after wo).
void encoder_self_attention(const AttentionWeights& w, const AttnShape& shape,
                            const float* h, std::uint64_t n, const RopeTable& rope,
                            float* out, AttnScratch& scratch);

// One token: rotates at position cache.len, appends, attends over the cache.
void decoder_self_attention(const AttentionWeights& w, const AttnShape& shape,
                            const float* h, KvCache& cache, const RopeTable& rope,
                            float* out, AttnScratch& scratch);

// One token over a filled cross cache; keys there are normed and unrotated.
void cross_attention(const AttentionWeights& w, const AttnShape& shape,
                     const float* h, const KvCache& cache, float* out, AttnScratch& scratch);

// Resets cache, projects e (n rows of d_model) through wk and wv, norms the
// key heads with k_norm and appends the n rows.
void fill_cross_cache(const AttentionWeights& w, const AttnShape& shape,
                      const float* e, std::uint64_t n, KvCache& cache);

}  // namespace tarvix
