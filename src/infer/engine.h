// The runnable engine: loading from a parsed container and a tokenizer, the
// request pipeline (prompt, encoder, constrained greedy decode, output text)
// and the optional contrastive embedding with tool ranking.
#pragma once

#include <cstdint>
#include <cstring>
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
#include "infer/schema_guide.h"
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

// Called once per generated id, before it is recorded; returning false stops
// generation after that id is recorded.
using StepObserver = std::function<bool(std::uint32_t id, const std::string& piece)>;

struct GenerateOptions {
  // Allow only tokens that keep the output a prefix of a call fitting the
  // tools' JSON schemas (see schema_guide.h) instead of the name/key constraint.
  bool schema_guided = false;
  const StepObserver* on_token = nullptr;
};

struct Generation {
  std::vector<std::uint32_t> token_ids;  // without start and stop ids (as RunOutput)
  std::string final_text;                // same text rules as Engine::run
  bool complete = false;                 // ended by the stop id (guided: the call's closing brace)
  bool stopped = false;                  // the observer asked to stop
  std::uint64_t prompt_tokens = 0;       // encoder prompt length
};

struct RankedTool {
  std::uint64_t index;
  float score;
};

// The encoder prompt: the first query ids (at most max_enc_len - 2), the
// separator 5, then as many tool ids as still fit in max_enc_len (>= 1).
std::vector<std::uint32_t> build_prompt(const std::vector<std::uint32_t>& query_ids,
                                        const std::vector<std::uint32_t>& tool_ids,
                                        std::uint64_t max_enc_len);

// A float as an unsigned key that orders like the IEEE 754 total order:
// negative values reversed below positive ones, -0.0 below +0.0, NaNs with the
// sign bit clear above +inf.
inline std::uint32_t total_order_key(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// Index of the greatest value under the IEEE 754 total order (-0.0 below
// +0.0, positive NaN above +inf); ties go to the highest index. n >= 1.
std::uint32_t argmax_total_order(const float* values, std::size_t n);

// Reads the configuration from the metadata strings (absent or unparsable
// values give the defaults).
ModelConfig config_from_metadata(const SafeTensors& tensors);

class Engine {
 public:
  // Consumes both; the container is released before returning.
  static Result<Engine> create(SafeTensors tensors, Tokenizer tokenizer);

  RunOutput run(std::string_view query, std::string_view tools_json,
                const TokenObserver* on_token = nullptr) const;
  // The same request with a stoppable observer and, on request, the schema
  // guide. Unguided, its ids and text are exactly those of run.
  Generation generate(std::string_view query, std::string_view tools_json,
                      const GenerateOptions& options) const;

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
  static Result<Engine> create_unchecked(SafeTensors tensors, Tokenizer tokenizer);
  Generation generate_unchecked(std::string_view query, std::string_view tools_json,
                                const GenerateOptions& options) const;

  std::shared_ptr<const Model> model_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::shared_ptr<const PieceIndex> pieces_;
  std::shared_ptr<const GuideVocab> guide_vocab_;
  std::optional<ContrastiveHead> head_;
  std::uint64_t max_dec_len_ = 0;
};

}  // namespace tarvix
