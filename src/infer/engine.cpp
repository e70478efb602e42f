// The engine: a loaded model with the tables every request shares, and the
// request pipeline (prompt, encoder, constrained or schema-guided greedy
// decode, output text). Loading lives in loader.cpp, the contrastive
// embedding in contrastive.cpp.
#include "infer/engine.h"

#include <new>
#include <stdexcept>
#include <string>

#include "core/parallel.h"
#include "infer/greedy.h"
#include "infer/loader.h"
#include "infer/prompt.h"
#include "infer/token_ids.h"
#include "infer/tools.h"
#include "infer/unicode.h"

namespace tarvix {

Result<Engine> Engine::create(SafeTensors tensors, Tokenizer tokenizer) {
  // Sizes come from the file: a configuration whose tables or weights cannot
  // be allocated is refused as a load error rather than ending the process.
  try {
    return create_unchecked(std::move(tensors), std::move(tokenizer));
  } catch (const std::bad_alloc&) {
    return invalid_data("model too large to load: out of memory");
  } catch (const std::length_error&) {
    return invalid_data("model too large to load: out of memory");
  }
}

Result<Engine> Engine::create_unchecked(SafeTensors tensors_in, Tokenizer tokenizer) {
  // Owned here so the container is released when loading ends, on every path.
  const SafeTensors tensors = std::move(tensors_in);
  Result<LoadedModel> loaded = load_model(tensors);
  if (!loaded.ok()) return loaded.error();

  // The piece of every vocabulary id, shared by all requests' constraints.
  std::vector<std::pair<std::uint32_t, std::string>> pieces;
  std::vector<std::string> piece_texts;
  pieces.reserve(tokenizer.vocab_size());
  piece_texts.reserve(tokenizer.vocab_size());
  for (std::size_t id = 0; id < tokenizer.vocab_size(); ++id) {
    const auto id32 = static_cast<std::uint32_t>(id);
    pieces.emplace_back(id32, tokenizer.token_piece(id32));
    piece_texts.push_back(pieces.back().second);
  }

  Engine engine;
  engine.model_ = std::move(loaded.value().model);
  engine.pieces_ = PieceIndex::create(pieces);
  engine.guide_vocab_ = GuideVocab::create(piece_texts);
  engine.tokenizer_ = std::make_shared<const Tokenizer>(std::move(tokenizer));
  engine.head_ = std::move(loaded.value().head);
  if (engine.head_) engine.description_embeddings_ = std::make_shared<EmbeddingCache>(kDescriptionCache);
  engine.max_dec_len_ = engine.model_->config().max_dec_len;
  return engine;
}

RunOutput Engine::run(std::string_view query, std::string_view tools_json,
                      const TokenObserver* on_token) const {
  StepObserver step_observer;
  GenerateOptions options;
  if (on_token != nullptr && *on_token) {
    step_observer = [on_token](std::uint32_t id, const std::string& piece) {
      (*on_token)(id, piece);
      return true;
    };
    options.on_token = &step_observer;
  }
  Generation g = generate(query, tools_json, options);
  return RunOutput{std::move(g.token_ids), std::move(g.final_text)};
}

Generation Engine::generate(std::string_view query, std::string_view tools_json,
                            const GenerateOptions& options) const {
  ThreadBudget budget(threads_);
  // Requests never fail: one whose buffers cannot be allocated (a file that
  // asks for enormous caches) gives the empty result.
  try {
    return generate_unchecked(query, tools_json, options);
  } catch (const std::bad_alloc&) {
    return Generation{};
  } catch (const std::length_error&) {
    return Generation{};
  }
}

Generation Engine::generate_unchecked(std::string_view query, std::string_view tools_json,
                                      const GenerateOptions& options) const {
  const Model& model = *model_;
  const ModelConfig& config = model.config();
  const Tokenizer& tok = *tokenizer_;
  const StepObserver* on_token = options.on_token != nullptr && *options.on_token ? options.on_token : nullptr;

  // The guide reads the tool list compacted, so that tools written with
  // white space around their name keys are found too.
  std::string compacted;
  if (options.schema_guided) {
    compacted = compact_json(tools_json);
    tools_json = compacted;
  }
  const std::vector<Tool> tools = parse_tools(tools_json);
  std::vector<std::uint32_t> prompt =
      encode_prompt(tok, query, prompt_tool_text(tools_json, tools), config.max_enc_len);

  Generation out;
  if (prompt.empty()) return out;
  clamp_ids(prompt, config.vocab_size);
  out.prompt_tokens = prompt.size();

  std::vector<KvCache> cross = new_cross_caches(model, prompt.size());
  std::vector<KvCache> self = new_self_caches(model);
  encode(model, prompt.data(), prompt.size(), cross);

  const std::size_t vocab = config.vocab_size;
  std::vector<float> logits(vocab, 0.0f);
  // Every buffer of the steps, allocated here once.
  DecodeWorkspace workspace = DecodeWorkspace::create(model, prompt.size());
  out.token_ids.reserve(64);
  auto report = [&](std::uint32_t id) {
    return on_token == nullptr || (*on_token)(id, id < tok.vocab_size() ? tok.token_piece(id) : std::string());
  };

  if (options.schema_guided) {
    SchemaGuide guide = SchemaGuide::create(tools, guide_vocab_, options.copy_strings ? query : std::string_view{});
    std::vector<std::uint64_t> allowed;
    std::uint32_t x = kStartStopId;
    // At the call's closing brace the stop id is the only choice, so no
    // further step is run.
    for (std::uint64_t step = 1; step <= max_dec_len_ && !guide.complete(); ++step) {
      const float* state = decode_state(model, x, cross, self, workspace);
      const std::optional<std::uint32_t> id =
          guided_choice_from_state(model.embedding, state, logits.data(), guide, allowed);
      if (!id) break;  // nothing fits: the call stays incomplete
      const bool go_on = report(*id);
      out.token_ids.push_back(*id);
      guide.advance(*id);
      x = *id;
      if (!go_on) {
        out.stopped = true;
        break;
      }
    }
    out.complete = guide.complete();
    // Byte tokens stand for their bytes here, so the text is what the guide checked.
    std::string raw;
    for (const std::uint32_t id : out.token_ids) {
      raw += id == kLeadingPieceId && guide_vocab_->has_lead() ? tok.token_piece(id) : guide_vocab_->bytes(id);
    }
    raw = std::string(trim_leading_white_space(raw));
    raw = remove_leading_piece(std::move(raw), tok);
    out.final_text = replace_name_values(raw, outbound_pairs(tools));
    return out;
  }

  ConstrainedDecoder constraint = ConstrainedDecoder::create(tools, pieces_);
  GreedyChooser chooser;
  std::uint32_t x = kStartStopId;
  for (std::uint64_t step = 1; step <= max_dec_len_; ++step) {
    decode_step(model, x, cross, self, logits.data(), workspace);
    const std::uint32_t id = chooser.choose(logits.data(), vocab, constraint, *pieces_);
    if (id == kStartStopId) {
      out.complete = true;
      break;
    }
    const bool go_on = report(id);
    out.token_ids.push_back(id);
    constraint.advance_token(id);
    x = id;
    if (!go_on) {
      out.stopped = true;
      break;
    }
  }

  out.final_text = call_text(tok, out.token_ids, tools);
  return out;
}

std::optional<std::vector<float>> Engine::encode_contrastive(std::string_view text) const {
  if (!head_) return std::nullopt;
  ThreadBudget budget(threads_);
  return contrastive_embedding(*model_, *head_, *tokenizer_, text);
}

std::vector<RankedTool> Engine::rank_tools(std::string_view query,
                                           const std::vector<std::string>& descriptions,
                                           std::uint64_t top_k) const {
  return rank(query, descriptions, top_k, nullptr);
}

std::vector<RankedTool> Engine::rank_tools_cached(std::string_view query,
                                                  const std::vector<std::string>& descriptions,
                                                  std::uint64_t top_k) const {
  return rank(query, descriptions, top_k, description_embeddings_.get());
}

std::vector<RankedTool> Engine::rank(std::string_view query, const std::vector<std::string>& descriptions,
                                     std::uint64_t top_k, EmbeddingCache* cache) const {
  if (!head_) return {};
  ThreadBudget budget(threads_);
  return rank_by_embedding(*model_, *head_, *tokenizer_, query, descriptions, top_k, cache);
}

}  // namespace tarvix
