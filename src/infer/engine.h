// The runnable engine: a loaded model with its tokenizer and vocabulary
// tables, the request pipeline (prompt, encoder, constrained greedy decode,
// output text) and the optional contrastive embedding with tool ranking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model.h"
#include "core/status.h"
#include "infer/constrained.h"
#include "infer/contrastive.h"
#include "infer/safetensors.h"
#include "infer/schema_guide.h"
#include "infer/tokenizer.h"

namespace tarvix {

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
  // Guided: string values are copied from the query (see SchemaGuide::create).
  bool copy_strings = false;
  const StepObserver* on_token = nullptr;
};

struct Generation {
  std::vector<std::uint32_t> token_ids;  // without start and stop ids (as RunOutput)
  std::string final_text;                // same text rules as Engine::run
  bool complete = false;                 // ended by the stop id (guided: the call's closing brace)
  bool stopped = false;                  // the observer asked to stop
  std::uint64_t prompt_tokens = 0;       // encoder prompt length
};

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
  // The same ranking, with the descriptions' embeddings kept between calls
  // (the most recent kDescriptionCache texts), for callers that rank the same
  // tool list again and again.
  std::vector<RankedTool> rank_tools_cached(std::string_view query,
                                            const std::vector<std::string>& descriptions,
                                            std::uint64_t top_k) const;
  static constexpr std::size_t kDescriptionCache = 1024;

  // Threads each request may use (1 to kMaxThreads; 1, the default, runs
  // everything on the calling thread). Results are the same bits for every
  // count. Not to be changed while a request runs.
  void set_threads(unsigned threads) { threads_ = threads; }
  unsigned threads() const { return threads_; }

  const Model& model() const { return *model_; }
  const Tokenizer& tokenizer() const { return *tokenizer_; }
  std::uint64_t max_dec_len() const { return max_dec_len_; }

 private:
  static Result<Engine> create_unchecked(SafeTensors tensors, Tokenizer tokenizer);
  Generation generate_unchecked(std::string_view query, std::string_view tools_json,
                                const GenerateOptions& options) const;
  // rank_tools() with descriptions' embeddings taken from and kept in cache
  // (none with nullptr).
  std::vector<RankedTool> rank(std::string_view query, const std::vector<std::string>& descriptions,
                               std::uint64_t top_k, EmbeddingCache* cache) const;

  std::shared_ptr<const Model> model_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::shared_ptr<const PieceIndex> pieces_;
  std::shared_ptr<const GuideVocab> guide_vocab_;
  std::optional<ContrastiveHead> head_;
  std::shared_ptr<EmbeddingCache> description_embeddings_;  // with a head
  std::uint64_t max_dec_len_ = 0;
  unsigned threads_ = 1;
};

}  // namespace tarvix
