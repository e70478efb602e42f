// The runnable engine: loading from a parsed container and a tokenizer, the
// request pipeline (prompt, encoder, constrained greedy decode, output text)
// and the optional contrastive embedding with tool ranking.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model.h"
#include "core/quant.h"
#include "core/status.h"
#include "infer/constrained.h"
#include "infer/safetensors.h"
#include "infer/tokenizer.h"

namespace tarvix {

struct ContrastiveHead {
  Tensor hidden_kernel;  // (d_model, H)
  Tensor hidden_bias;    // H
  Tensor proj_kernel;    // (H, P)
  std::uint64_t hidden = 0;  // H >= 1
  std::uint64_t proj = 0;    // P, may be 0
};

struct RunOutput {
  std::vector<std::uint32_t> token_ids;  // without start and stop ids
  std::string final_text;
};

// Called once per generated id, before it is recorded; cannot stop the loop.
using TokenObserver = std::function<void(std::uint32_t id, const std::string& piece)>;

struct RankedTool {
  std::uint64_t index;
  float score;
};

// Reads the configuration from the metadata strings (absent or unparsable
// values give the defaults).
ModelConfig config_from_metadata(const SafeTensors& tensors);

class Engine {
 public:
  // Consumes both; the container is released before returning.
  static Result<Engine> create(SafeTensors tensors, Tokenizer tokenizer);

  RunOutput run(std::string_view query, std::string_view tools_json,
                const TokenObserver* on_token = nullptr) const;

  // None without a head; P zeros for a text without tokens.
  std::optional<std::vector<float>> encode_contrastive(std::string_view text) const;
  std::uint64_t contrastive_dim() const { return head_ ? head_->proj : 0; }
  // Cosine ranking of descriptions against query, best first, at most top_k.
  std::vector<RankedTool> rank_tools(std::string_view query,
                                     const std::vector<std::string>& descriptions,
                                     std::uint64_t top_k) const;

  const Model& model() const { return *model_; }
  const Tokenizer& tokenizer() const { return *tokenizer_; }
  std::uint64_t max_dec_len() const { return max_dec_len_; }

 private:
  std::shared_ptr<const Model> model_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::shared_ptr<const PieceIndex> pieces_;
  std::optional<ContrastiveHead> head_;
  std::uint64_t max_dec_len_ = 0;
};

}  // namespace tarvix
