// The contrastive embedding of a text (encoder states averaged over tokens,
// then a ReLU hidden layer and a projection, scaled to unit length) and the
// cosine ranking of tool descriptions against a query.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/model.h"
#include "infer/embedding_cache.h"
#include "infer/tokenizer.h"

namespace tarvix {

// Weights of the head, named after the stored tensors contrastive_*.
struct ContrastiveHead {
  Tensor hidden_kernel;  // (d_model, H)
  Tensor hidden_bias;    // H
  Tensor proj_kernel;    // (H, P)
  std::uint64_t hidden = 0;  // H >= 1
  std::uint64_t proj = 0;    // P, may be 0
};

struct RankedTool {
  std::uint64_t index;
  float score;
};

// P floats of unit length; P zeros for a text without tokens.
std::vector<float> contrastive_embedding(const Model& model, const ContrastiveHead& head,
                                         const Tokenizer& tokenizer, std::string_view text);

// Cosine ranking of descriptions against query, best first (ties keep list
// order), at most top_k. With a cache, descriptions' embeddings are taken
// from it when present and stored in it when computed; the ranking is the
// same either way.
std::vector<RankedTool> rank_by_embedding(const Model& model, const ContrastiveHead& head,
                                          const Tokenizer& tokenizer, std::string_view query,
                                          const std::vector<std::string>& descriptions,
                                          std::uint64_t top_k, EmbeddingCache* cache = nullptr);

}  // namespace tarvix
