// The contrastive embedding and ranking. Every sum runs in index order from
// a fixed start, so an embedding has the same bits on every machine.
#include "infer/contrastive.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "infer/greedy.h"
#include "infer/prompt.h"

namespace tarvix {

std::vector<float> contrastive_embedding(const Model& model, const ContrastiveHead& head,
                                         const Tokenizer& tokenizer, std::string_view text) {
  const std::uint64_t d = model.config().d_model;

  std::vector<std::uint32_t> ids = tokenizer.encode(text);
  // The encoder can place only as many positions as the rotary table holds;
  // longer texts are cut to that length.
  if (ids.size() > model.rope().max_pos) ids.resize(model.rope().max_pos);
  std::vector<float> e(head.proj, 0.0f);
  // An empty token list returns P zeros before encoding, so the division by the token count below
  // never sees zero.
  if (ids.empty()) return e;
  clamp_ids(ids, model.config().vocab_size);

  std::vector<KvCache> cross = new_cross_caches(model, ids.size());
  const Tensor x = encode(model, ids.data(), ids.size(), cross);  // (n, d_model)
  // The cross caches are needed only to run encode, so they are freed before the head's
  // arithmetic.
  cross.clear();

  std::vector<float> m(d, 0.0f);  // mean over tokens
  for (std::size_t t = 0; t < ids.size(); ++t) {
    const float* row = x.data() + t * d;
    for (std::uint64_t k = 0; k < d; ++k) m[k] = m[k] + row[k];
  }
  // The sum is scaled by a reciprocal instead of a division. For example, 4 tokens give r = 0.25.
  const float r = 1.0f / static_cast<float>(ids.size());
  for (std::uint64_t k = 0; k < d; ++k) m[k] = m[k] * r;

  std::vector<float> h(head.hidden);
  for (std::uint64_t j = 0; j < head.hidden; ++j) {
    float acc = head.hidden_bias[j];
    // hidden_kernel is row-major (d_model, H), so weight (k, j) sits at k * H + j. proj_kernel
    // below is laid out the same way, at j * P + p.
    for (std::uint64_t k = 0; k < d; ++k) acc = acc + m[k] * head.hidden_kernel[k * head.hidden + j];
    h[j] = std::fmax(acc, 0.0f);  // maxNum: NaN -> 0.0
    if (h[j] == 0.0f) h[j] = 0.0f;  // -0.0 -> +0.0
  }
  for (std::uint64_t p = 0; p < head.proj; ++p) {
    float acc = 0.0f;
    for (std::uint64_t j = 0; j < head.hidden; ++j) acc = acc + h[j] * head.proj_kernel[j * head.proj + p];
    e[p] = acc;
  }
  float s = -0.0f;
  for (std::uint64_t p = 0; p < head.proj; ++p) s = s + e[p] * e[p];
  // The 1e-12 keeps the divisor above zero. An all-zero projection gives norm sqrt(1e-12) = 1e-6,
  // and e stays all zeros instead of becoming NaN. With P = 0 the loops do not run and an empty
  // vector is returned.
  const float norm = std::sqrt(s + 1.0e-12f);
  for (std::uint64_t p = 0; p < head.proj; ++p) e[p] = e[p] / norm;
  return e;
}

std::vector<RankedTool> rank_by_embedding(const Model& model, const ContrastiveHead& head,
                                          const Tokenizer& tokenizer, std::string_view query,
                                          const std::vector<std::string>& descriptions,
                                          std::uint64_t top_k, EmbeddingCache* cache) {
  std::vector<RankedTool> ranked;
  if (descriptions.empty()) return ranked;
  const std::vector<float> eq = contrastive_embedding(model, head, tokenizer, query);
  ranked.reserve(descriptions.size());
  for (std::size_t i = 0; i < descriptions.size(); ++i) {
    std::optional<std::vector<float>> found = cache ? cache->find(descriptions[i]) : std::nullopt;
    if (!found) {
      found = contrastive_embedding(model, head, tokenizer, descriptions[i]);
      if (cache) cache->insert(descriptions[i], *found);
    }
    const std::vector<float>& ei = *found;
    // Both vectors have unit length, so their dot product is the cosine. The loop runs only over
    // the length the two share.
    const std::size_t n = std::min(eq.size(), ei.size());
    float score = -0.0f;
    for (std::size_t k = 0; k < n; ++k) score = score + eq[k] * ei[k];
    ranked.push_back({i, score});
  }
  // The sort is stable and descending on total_order_key, so equal scores keep their description
  // order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const RankedTool& a, const RankedTool& b) {
    return total_order_key(a.score) > total_order_key(b.score);
  });
  // A top_k at or above the number of descriptions keeps every entry.
  if (top_k < ranked.size()) ranked.resize(static_cast<std::size_t>(top_k));
  return ranked;
}

}  // namespace tarvix
