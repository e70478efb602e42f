// Key/value caches and the three attentions: bidirectional encoder
// self-attention, the cached causal decoder step and cross-attention over the
// encoder output. All share attend(), the scaled dot product with a guarded
// softmax.
#include "core/attn.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "core/layers.h"

namespace tarvix {

KvCache KvCache::create(std::uint64_t capacity, std::uint64_t n_kv_heads, std::uint64_t head_dim) {
  KvCache cache;
  cache.capacity = capacity;
  cache.n_kv_heads = n_kv_heads;
  cache.head_dim = head_dim;
  const std::uint64_t size = size_product(capacity, size_product(n_kv_heads, head_dim));
  cache.k.assign(size, 0.0f);
  cache.v.assign(size, 0.0f);
  return cache;
}

void KvCache::append(const float* k_row, const float* v_row) {
  if (len >= capacity) return;
  const std::uint64_t width = kv_dim();
  if (width != 0) {
    std::memcpy(k.data() + len * width, k_row, width * sizeof(float));
    std::memcpy(v.data() + len * width, v_row, width * sizeof(float));
  }
  ++len;
}

// score[p] = head_dim^-0.5 * (q . key[p]); weight = softmax(score) with the
// running max skipping NaN, uniform 1/m when every score is -inf or the
// exponentials sum to 0; out[i] = sum_p weight[p] * value[p][i].
void attend(const float* q, const float* keys, const float* values, std::uint64_t m,
            std::uint64_t kv_dim, std::uint64_t g, std::uint64_t head_dim,
            float* scores, float* out) {
  for (std::uint64_t i = 0; i < head_dim; ++i) out[i] = 0.0f;
  if (m == 0) return;
  const float scale = powf(static_cast<float>(head_dim), -0.5f);
  const std::uint64_t offset = g * head_dim;
  for (std::uint64_t p = 0; p < m; ++p) {
    const float* key = keys + p * kv_dim + offset;
    float dot = 0.0f;
    for (std::uint64_t i = 0; i < head_dim; ++i) dot = dot + q[i] * key[i];
    scores[p] = scale * dot;
  }
  const float neg_inf = -INFINITY;
  float mx = neg_inf;
  for (std::uint64_t p = 0; p < m; ++p) {
    if (scores[p] > mx) mx = scores[p];
  }
  bool uniform = mx == neg_inf;
  if (!uniform) {
    float sum = 0.0f;
    for (std::uint64_t p = 0; p < m; ++p) {
      scores[p] = expf(scores[p] - mx);
      sum = sum + scores[p];
    }
    if (sum == 0.0f) {
      uniform = true;
    } else {
      const float inv = 1.0f / sum;
      for (std::uint64_t p = 0; p < m; ++p) scores[p] = scores[p] * inv;
    }
  }
  if (uniform) {
    const float w = 1.0f / static_cast<float>(m);
    for (std::uint64_t p = 0; p < m; ++p) scores[p] = w;
  }
  for (std::uint64_t p = 0; p < m; ++p) {
    const float* value = values + p * kv_dim + offset;
    const float w = scores[p];
    for (std::uint64_t i = 0; i < head_dim; ++i) out[i] = out[i] + w * value[i];
  }
}

namespace {

// rms_norm over each of the n_rows * n_heads head vectors of x.
void norm_heads(float* x, std::uint64_t n_rows, std::uint64_t n_heads, std::uint64_t head_dim,
                const Tensor& w) {
  for (std::uint64_t r = 0; r < n_rows * n_heads; ++r) rms_norm(x + r * head_dim, head_dim, w);
}

// Every query head of one token against positions 0..m-1 of a cache-shaped
// key/value store; out holds q_dim values.
void attend_heads(const AttnShape& shape, const float* q, const float* keys, const float* values,
                  std::uint64_t m, float* scores, float* out) {
  const std::uint64_t group = shape.n_heads / shape.n_kv_heads;
  const std::uint64_t kv_dim = shape.kv_dim();
  for (std::uint64_t h = 0; h < shape.n_heads; ++h) {
    attend(q + h * shape.head_dim, keys, values, m, kv_dim, h / group, shape.head_dim, scores,
           out + h * shape.head_dim);
  }
}

}  // namespace

void encoder_self_attention(const AttentionWeights& w, const AttnShape& shape,
                            const float* h, std::uint64_t n, const RopeTable& rope,
                            float* out) {
  if (n == 0) return;
  const std::uint64_t q_dim = shape.q_dim();
  const std::uint64_t kv_dim = shape.kv_dim();
  std::vector<float> q(size_product(n, q_dim));   // (n, n_heads, head_dim)
  std::vector<float> k(size_product(n, kv_dim));  // (n, n_kv_heads, head_dim)
  std::vector<float> v(size_product(n, kv_dim));  // (n, n_kv_heads, head_dim)
  std::vector<float> o(size_product(n, q_dim));   // (n, n_heads, head_dim)
  std::vector<float> scores(n);
  matmul(w.wq, h, n, q.data());
  matmul(w.wk, h, n, k.data());
  matmul(w.wv, h, n, v.data());
  norm_heads(q.data(), n, shape.n_heads, shape.head_dim, w.q_norm);
  norm_heads(k.data(), n, shape.n_kv_heads, shape.head_dim, w.k_norm);
  apply_rope(rope, q.data(), n, shape.n_heads, shape.head_dim, 0);
  apply_rope(rope, k.data(), n, shape.n_kv_heads, shape.head_dim, 0);
  for (std::uint64_t i = 0; i < n; ++i) {
    attend_heads(shape, q.data() + i * q_dim, k.data(), v.data(), n, scores.data(),
                 o.data() + i * q_dim);
  }
  matmul(w.wo, o.data(), n, out);
}

void decoder_self_attention(const AttentionWeights& w, const AttnShape& shape,
                            const float* h, KvCache& cache, const RopeTable& rope,
                            float* out) {
  const std::uint64_t q_dim = shape.q_dim();
  const std::uint64_t kv_dim = shape.kv_dim();
  std::vector<float> q(q_dim);   // (n_heads, head_dim)
  std::vector<float> k(kv_dim);  // (n_kv_heads, head_dim)
  std::vector<float> v(kv_dim);  // (n_kv_heads, head_dim)
  std::vector<float> o(q_dim);   // (n_heads, head_dim)
  matvec(w.wq, h, q.data());
  matvec(w.wk, h, k.data());
  matvec(w.wv, h, v.data());
  norm_heads(q.data(), 1, shape.n_heads, shape.head_dim, w.q_norm);
  norm_heads(k.data(), 1, shape.n_kv_heads, shape.head_dim, w.k_norm);
  const std::uint64_t pos = cache.len;
  apply_rope(rope, q.data(), 1, shape.n_heads, shape.head_dim, pos);
  apply_rope(rope, k.data(), 1, shape.n_kv_heads, shape.head_dim, pos);
  cache.append(k.data(), v.data());
  const std::uint64_t m = cache.len;
  std::vector<float> scores(m);
  attend_heads(shape, q.data(), cache.k.data(), cache.v.data(), m, scores.data(), o.data());
  matvec(w.wo, o.data(), out);
}

void cross_attention(const AttentionWeights& w, const AttnShape& shape,
                     const float* h, const KvCache& cache, float* out) {
  const std::uint64_t q_dim = shape.q_dim();
  std::vector<float> q(q_dim);  // (n_heads, head_dim)
  std::vector<float> o(q_dim);  // (n_heads, head_dim)
  matvec(w.wq, h, q.data());
  norm_heads(q.data(), 1, shape.n_heads, shape.head_dim, w.q_norm);
  const std::uint64_t m = cache.len;
  std::vector<float> scores(m);
  attend_heads(shape, q.data(), cache.k.data(), cache.v.data(), m, scores.data(), o.data());
  matvec(w.wo, o.data(), out);
}

void fill_cross_cache(const AttentionWeights& w, const AttnShape& shape,
                      const float* e, std::uint64_t n, KvCache& cache) {
  cache.reset();
  if (n == 0) return;
  const std::uint64_t kv_dim = shape.kv_dim();
  std::vector<float> k(size_product(n, kv_dim));  // (n, n_kv_heads, head_dim)
  std::vector<float> v(size_product(n, kv_dim));  // (n, n_kv_heads, head_dim)
  matmul(w.wk, e, n, k.data());
  matmul(w.wv, e, n, v.data());
  norm_heads(k.data(), n, shape.n_kv_heads, shape.head_dim, w.k_norm);
  for (std::uint64_t r = 0; r < n; ++r) cache.append(k.data() + r * kv_dim, v.data() + r * kv_dim);
}

}  // namespace tarvix
