// Key/value caches and the three attentions: bidirectional encoder
// self-attention, the cached causal decoder step and cross-attention over the
// encoder output. All share attend(), the scaled dot product with a guarded
// softmax.
#include "core/attn.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/attn_kernels.h"
#include "core/kernels.h"
#include "core/layers.h"
#include "core/numbers.h"
#include "core/parallel.h"
#include "core/vexp.h"

namespace tarvix {

KvCache KvCache::create(std::uint64_t capacity, std::uint64_t n_kv_heads, std::uint64_t head_dim) {
  KvCache cache;
  cache.capacity = capacity;
  cache.n_kv_heads = n_kv_heads;
  cache.head_dim = head_dim;
  const std::uint64_t size = size_product(capacity, size_product(n_kv_heads, head_dim));
  cache.k.assign(size, 0.0f);
  cache.v.assign(size, 0.0f);
  cache.kt.assign(size, 0.0f);
  return cache;
}

void KvCache::append(const float* k_row, const float* v_row) {
  if (len >= capacity) return;
  const std::uint64_t width = kv_dim();
  if (width != 0) {
    std::memcpy(k.data() + len * width, k_row, width * sizeof(float));
    std::memcpy(v.data() + len * width, v_row, width * sizeof(float));
    assert(kt.size() == k.size());  // create() allocates the transposed copy
    for (std::uint64_t e = 0; e < width; ++e) kt[e * capacity + len] = k_row[e];
  }
  ++len;
}

namespace {

// scores[m] (m >= 1) become softmax weights in place: the running max skips
// NaN; every weight is 1/m when the max is -inf or the exponentials sum to 0.
void softmax_guarded(float* scores, std::uint64_t m) {
  const float neg_inf = -INFINITY;
  float mx = neg_inf;
  for (std::uint64_t p = 0; p < m; ++p) {
    if (scores[p] > mx) mx = scores[p];
  }
  bool uniform = mx == neg_inf;
  if (!uniform) {
    // expf(scores[p] - mx) for every p, from the vector path when one is
    // selected (equal to expf bit for bit), then summed in order.
    for (std::uint64_t p = 0; p < m; ++p) scores[p] = scores[p] - mx;
    exp_floats(scores, scores, m);
    float sum = 0.0f;
    for (std::uint64_t p = 0; p < m; ++p) sum = sum + scores[p];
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
}

// softmax_guarded() on `rows` rows of m scores each (row r at scores + r * m,
// rows <= 4), the rows' running maxima and sums side by side so that their
// sequential additions overlap; every row gets softmax_guarded()'s bits.
void softmax_guarded_rows(float* scores, std::uint64_t m, std::uint64_t rows) {
  constexpr std::uint64_t kRows = 4;
  if (rows != kRows) {
    for (std::uint64_t r = 0; r < rows; ++r) softmax_guarded(scores + r * m, m);
    return;
  }
  const float neg_inf = -INFINITY;
  float* s[kRows];
  float mx[kRows];
  for (std::uint64_t r = 0; r < kRows; ++r) {
    s[r] = scores + r * m;
    mx[r] = neg_inf;
  }
  for (std::uint64_t p = 0; p < m; ++p) {
    for (std::uint64_t r = 0; r < kRows; ++r) mx[r] = s[r][p] > mx[r] ? s[r][p] : mx[r];
  }
  for (std::uint64_t r = 0; r < kRows; ++r) {
    if (mx[r] == neg_inf) {  // a row of uniform weights: the rows one by one
      for (std::uint64_t q = 0; q < kRows; ++q) softmax_guarded(scores + q * m, m);
      return;
    }
  }
  for (std::uint64_t r = 0; r < kRows; ++r) {
    for (std::uint64_t p = 0; p < m; ++p) s[r][p] = s[r][p] - mx[r];
  }
  exp_floats(scores, scores, kRows * m);
  float sum[kRows] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (std::uint64_t p = 0; p < m; ++p) {
    for (std::uint64_t r = 0; r < kRows; ++r) sum[r] = sum[r] + s[r][p];
  }
  for (std::uint64_t r = 0; r < kRows; ++r) {
    if (sum[r] == 0.0f) {
      const float w = 1.0f / static_cast<float>(m);
      for (std::uint64_t p = 0; p < m; ++p) s[r][p] = w;
    } else {
      const float inv = 1.0f / sum[r];
      for (std::uint64_t p = 0; p < m; ++p) s[r][p] = s[r][p] * inv;
    }
  }
}

}  // namespace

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
  softmax_guarded(scores, m);
  for (std::uint64_t p = 0; p < m; ++p) {
    const float* value = values + p * kv_dim + offset;
    const float w = scores[p];
    for (std::uint64_t i = 0; i < head_dim; ++i) out[i] = out[i] + w * value[i];
  }
}

void attend_transposed(const float* q, const float* kt, std::uint64_t kt_stride,
                       const float* values, std::uint64_t m, std::uint64_t kv_dim,
                       std::uint64_t g, std::uint64_t head_dim, float* scores, float* out) {
  const Kernels& k = kernels();
  if (k.head_scores == nullptr || m == 0) {
    // The loops of attend(), reading each key element from its transposed
    // place; the model itself takes attend() on this path.
    for (std::uint64_t i = 0; i < head_dim; ++i) out[i] = 0.0f;
    if (m == 0) return;
    const float scale = powf(static_cast<float>(head_dim), -0.5f);
    const float* head = kt + g * head_dim * kt_stride;
    for (std::uint64_t p = 0; p < m; ++p) {
      float dot = 0.0f;
      for (std::uint64_t i = 0; i < head_dim; ++i) dot = dot + q[i] * head[i * kt_stride + p];
      scores[p] = scale * dot;
    }
    softmax_guarded(scores, m);
    const float* vals = values + g * head_dim;
    for (std::uint64_t p = 0; p < m; ++p) {
      const float w = scores[p];
      for (std::uint64_t i = 0; i < head_dim; ++i) out[i] = out[i] + w * vals[p * kv_dim + i];
    }
    return;
  }
  const float scale = powf(static_cast<float>(head_dim), -0.5f);
  k.head_scores(q, kt + g * head_dim * kt_stride, kt_stride, m, head_dim, scale, scores);
  softmax_guarded(scores, m);
  k.weighted_sum(scores, values + g * head_dim, m, kv_dim, head_dim, out);
}

namespace {

// Grows a buffer to at least n floats; a no-op once a scratch is sized.
void ensure(Tensor& t, std::uint64_t n) {
  if (t.size() < n) t.resize(n);
}

}  // namespace

void AttnScratch::reserve(const AttnShape& shape, std::uint64_t rows, std::uint64_t positions) {
  ensure(q, size_product(rows, shape.q_dim()));
  ensure(k, size_product(rows, shape.kv_dim()));
  ensure(v, size_product(rows, shape.kv_dim()));
  ensure(o, size_product(rows, shape.q_dim()));
  ensure(scores, positions);
}

AttnScratch AttnScratch::create(const AttnShape& shape, std::uint64_t rows, std::uint64_t positions) {
  AttnScratch s;
  s.reserve(shape, rows, positions);
  return s;
}

namespace {

// rms_norm over each of the n_rows * n_heads head vectors of x.
void norm_heads(float* x, std::uint64_t n_rows, std::uint64_t n_heads, std::uint64_t head_dim,
                const Tensor& w) {
  for (std::uint64_t r = 0; r < n_rows * n_heads; ++r) rms_norm(x + r * head_dim, head_dim, w);
}

// Every query head of one token against positions 0..m-1 of a key/value store
// laid out like a cache; out holds q_dim values. kt (keys transposed with
// position stride kt_stride) is used on the vector paths when present.
void attend_heads(const AttnShape& shape, const float* q, const float* keys, const float* kt,
                  std::uint64_t kt_stride, const float* values, std::uint64_t m, float* scores,
                  float* out) {
  const std::uint64_t group = shape.n_heads / shape.n_kv_heads;
  const std::uint64_t kv_dim = shape.kv_dim();
  const bool vector = kt != nullptr && kernels().head_scores != nullptr;
  for (std::uint64_t h = 0; h < shape.n_heads; ++h) {
    if (vector) {
      attend_transposed(q + h * shape.head_dim, kt, kt_stride, values, m, kv_dim, h / group,
                        shape.head_dim, scores, out + h * shape.head_dim);
    } else {
      attend(q + h * shape.head_dim, keys, values, m, kv_dim, h / group, shape.head_dim, scores,
             out + h * shape.head_dim);
    }
  }
}

// kt[(e * n) + p] = k[p * width + e]: n rows of width keys, transposed.
void transpose_keys(const float* k, std::uint64_t n, std::uint64_t width, float* kt) {
  for (std::uint64_t p = 0; p < n; ++p) {
    for (std::uint64_t e = 0; e < width; ++e) kt[e * n + p] = k[p * width + e];
  }
}

// Every query row of the encoder (q: n rows of q_dim) over its n positions on
// the vector path, head by head and kWeightedSumRows rows at a time, so the
// weighted sums of several rows share each load of a value row. Row by row the
// results are those of attend_transposed(). scores: kWeightedSumRows * n.
void attend_rows_vector(const AttnShape& shape, const float* q, std::uint64_t n, const float* kt,
                        const float* values, float* scores, float* out) {
  const Kernels& k = kernels();
  const std::uint64_t group = shape.n_heads / shape.n_kv_heads;
  const std::uint64_t hd = shape.head_dim;
  const std::uint64_t q_dim = shape.q_dim();
  const std::uint64_t kv_dim = shape.kv_dim();
  const float scale = powf(static_cast<float>(hd), -0.5f);
  // One task per head and block of kWeightedSumRows query rows; each writes
  // its own part of out, and each thread has its own block of scores.
  const std::uint64_t blocks = (n + kWeightedSumRows - 1) / kWeightedSumRows;
  parallel_for(shape.n_heads * blocks, 1, [&](std::uint64_t begin, std::uint64_t end, unsigned slot) {
    float* block_scores = scores + slot * kWeightedSumRows * n;
    for (std::uint64_t task = begin; task < end; ++task) {
      const std::uint64_t h = task / blocks;
      const std::uint64_t i0 = task % blocks * kWeightedSumRows;
      const std::uint64_t g = h / group;
      const float* head = kt + g * hd * n;
      const float* vals = values + g * hd;
      const std::uint64_t rows = std::min(kWeightedSumRows, n - i0);
      for (std::uint64_t r = 0; r < rows; ++r) {
        const float* qr = q + (i0 + r) * q_dim + h * hd;
        k.head_scores(qr, head, n, n, hd, scale, block_scores + r * n);
      }
      softmax_guarded_rows(block_scores, n, rows);
      float* o = out + i0 * q_dim + h * hd;
      k.weighted_sums(block_scores, n, rows, vals, n, kv_dim, hd, o, q_dim);
    }
  });
}

// The cache's transposed keys (every cache from create() holds them).
const float* transposed_keys(const KvCache& cache) {
  assert(cache.kt.size() == cache.capacity * cache.kv_dim());
  return cache.kt.data();
}

}  // namespace

void encoder_self_attention(const AttentionWeights& w, const AttnShape& shape,
                            const float* h, std::uint64_t n, const RopeTable& rope,
                            float* out, AttnScratch& scratch) {
  if (n == 0) return;
  const std::uint64_t q_dim = shape.q_dim();
  const std::uint64_t kv_dim = shape.kv_dim();
  scratch.reserve(shape, n, n);
  float* q = scratch.q.data();  // (n, n_heads, head_dim)
  float* k = scratch.k.data();  // (n, n_kv_heads, head_dim)
  float* v = scratch.v.data();  // (n, n_kv_heads, head_dim)
  float* o = scratch.o.data();  // (n, n_heads, head_dim)
  matmul(w.wq, h, n, q);
  matmul(w.wk, h, n, k);
  matmul(w.wv, h, n, v);
  norm_heads(q, n, shape.n_heads, shape.head_dim, w.q_norm);
  norm_heads(k, n, shape.n_kv_heads, shape.head_dim, w.k_norm);
  apply_rope(rope, q, n, shape.n_heads, shape.head_dim, 0);
  apply_rope(rope, k, n, shape.n_kv_heads, shape.head_dim, 0);
  if (kernels().head_scores != nullptr) {
    ensure(scratch.kt, size_product(n, kv_dim));
    transpose_keys(k, n, kv_dim, scratch.kt.data());
    ensure(scratch.scores, size_product(size_product(kWeightedSumRows, n), thread_budget()));
    attend_rows_vector(shape, q, n, scratch.kt.data(), v, scratch.scores.data(), o);
    matmul(w.wo, o, n, out);
    return;
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    attend_heads(shape, q + i * q_dim, k, nullptr, n, v, n, scratch.scores.data(), o + i * q_dim);
  }
  matmul(w.wo, o, n, out);
}

void decoder_self_attention(const AttentionWeights& w, const AttnShape& shape,
                            const float* h, KvCache& cache, const RopeTable& rope,
                            float* out, AttnScratch& scratch) {
  scratch.reserve(shape, 1, cache.len + 1);
  float* q = scratch.q.data();  // (n_heads, head_dim)
  float* k = scratch.k.data();  // (n_kv_heads, head_dim)
  float* v = scratch.v.data();  // (n_kv_heads, head_dim)
  float* o = scratch.o.data();  // (n_heads, head_dim)
  matvec(w.wq, h, q);
  matvec(w.wk, h, k);
  matvec(w.wv, h, v);
  norm_heads(q, 1, shape.n_heads, shape.head_dim, w.q_norm);
  norm_heads(k, 1, shape.n_kv_heads, shape.head_dim, w.k_norm);
  const std::uint64_t pos = cache.len;
  apply_rope(rope, q, 1, shape.n_heads, shape.head_dim, pos);
  apply_rope(rope, k, 1, shape.n_kv_heads, shape.head_dim, pos);
  cache.append(k, v);
  const std::uint64_t m = cache.len;
  attend_heads(shape, q, cache.k.data(), transposed_keys(cache), cache.capacity, cache.v.data(), m,
               scratch.scores.data(), o);
  matvec(w.wo, o, out);
}

void cross_attention(const AttentionWeights& w, const AttnShape& shape,
                     const float* h, const KvCache& cache, float* out, AttnScratch& scratch) {
  scratch.reserve(shape, 1, cache.len);
  float* q = scratch.q.data();  // (n_heads, head_dim)
  float* o = scratch.o.data();  // (n_heads, head_dim)
  matvec(w.wq, h, q);
  norm_heads(q, 1, shape.n_heads, shape.head_dim, w.q_norm);
  attend_heads(shape, q, cache.k.data(), transposed_keys(cache), cache.capacity, cache.v.data(),
               cache.len, scratch.scores.data(), o);
  matvec(w.wo, o, out);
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
