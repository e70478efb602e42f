// Engine loading (configuration from metadata, weights by name, quantized
// projections), the request pipeline (prompt, encoder, constrained greedy
// decode, output text) and the contrastive embedding with tool ranking.
#include "infer/engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "infer/greedy.h"
#include "infer/prompt.h"
#include "infer/tools.h"
#include "infer/unicode.h"
#include "infer/warn.h"

namespace tarvix {
namespace {

constexpr std::uint32_t kStartStopId = 1;
constexpr std::uint32_t kUnknownId = 3;
constexpr std::uint32_t kSeparatorId = 5;

__extension__ typedef unsigned __int128 u128;

// Decimal text of a product that may not fit in 64 bits, for messages.
std::string product_text(std::uint64_t a, std::uint64_t b) {
  u128 v = static_cast<u128>(a) * b;
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
  return !__builtin_mul_overflow(a, b, out);
}

// Reads every weight of the model from one container. Failures are kept in
// `error` and end the load at the next check; warnings go out as they occur.
class WeightLoader {
 public:
  WeightLoader(const SafeTensors& tensors, const ModelConfig& config)
      : tensors_(tensors), config_(config) {}

  bool failed() const { return failed_; }
  Error take_error() { return std::move(error_); }

  QuantLinear load_linear(const std::string& name, std::uint64_t in_feat, std::uint64_t out_feat) {
    if (failed_) return {};
    auto bytes = tensors_.tensor_bytes(name);
    if (!bytes.ok()) return fail(bytes.error());
    auto scales = tensors_.tensor_f32(name + ".scale");
    if (!scales.ok()) return fail(scales.error());

    if (bytes.value() && scales.value()) {
      std::vector<float>& s = *scales.value();
      if (s.size() % out_feat == 0) {
        QuantLinear w;
        w.data = std::move(*bytes.value());
        w.in_feat = in_feat;
        w.out_feat = out_feat;
        w.groups = s.size() / out_feat;
        w.scales = std::move(s);
        if (!w.is_consistent()) {
          return fail(invalid_data("pre-quantized weight too short: " + name + " has " +
                                   std::to_string(w.data.size()) + " bytes, needs " +
                                   product_text(w.byte_rows(), out_feat)));
        }
        return w;
      }
      warn_line("Warning: " + name + ".scale length " + std::to_string(s.size()) +
                " is not divisible by out_feat " + std::to_string(out_feat) +
                "; falling back to re-quantize");
      auto floats = tensors_.tensor_f32(name);
      if (!floats.ok()) return fail(floats.error());
      if (!floats.value()) return zeros(in_feat, out_feat);
      return quantize_checked(name, *floats.value(), in_feat, out_feat);
    }

    bytes.value().reset();  // not needed on the float path
    auto floats = tensors_.tensor_f32(name);
    if (!floats.ok()) return fail(floats.error());
    if (floats.value()) return quantize_checked(name, *floats.value(), in_feat, out_feat);
    warn_line("Warning: missing tensor " + name + ", using zeros");
    return zeros(in_feat, out_feat);
  }

  FeedForward load_ffn(const std::string& prefix) {
    FeedForward ffn;
    ffn.gate_proj = load_linear(prefix + ".gate_proj", config_.d_model, config_.ffn_dim);
    ffn.up_proj = load_linear(prefix + ".up_proj", config_.d_model, config_.ffn_dim);
    ffn.down_proj = load_linear(prefix + ".down_proj", config_.ffn_dim, config_.d_model);
    ffn.activation = config_.activation;
    return ffn;
  }

  // The optional feed-forward block of a layer with its gate and norm.
  void load_ffn_block(const std::string& prefix, std::optional<FeedForward>& ffn, float& gate,
                      Tensor& norm) {
    ffn = load_ffn(prefix + ".ffn");
    gate = load_scalar(prefix + ".ffn_gate");
    norm = load_vector(prefix + ".ffn_norm", config_.d_model);
  }

  AttentionWeights load_attention(const std::string& prefix) {
    const std::uint64_t d = config_.d_model;
    const std::uint64_t q_dim = config_.head_dim() * config_.num_heads;
    const std::uint64_t kv_dim = config_.kv_dim();
    AttentionWeights a;
    a.wq = load_linear(prefix + ".wq", d, q_dim);
    a.wk = load_linear(prefix + ".wk", d, kv_dim);
    a.wv = load_linear(prefix + ".wv", d, kv_dim);
    a.wo = load_linear(prefix + ".wo", q_dim, d);
    a.q_norm = load_vector(prefix + ".q_norm", config_.head_dim());
    a.k_norm = load_vector(prefix + ".k_norm", config_.head_dim());
    return a;
  }

  // The decoded list unchanged; `len` zeros when absent.
  Tensor load_vector(const std::string& name, std::uint64_t len) {
    if (failed_) return {};
    auto v = tensors_.tensor_f32(name);
    if (!v.ok()) {
      fail(v.error());
      return {};
    }
    if (v.value()) return std::move(*v.value());
    return Tensor(len, 0.0f);
  }

  // First decoded value; 0.0 when absent or empty.
  float load_scalar(const std::string& name) {
    if (failed_) return 0.0f;
    auto v = tensors_.tensor_f32(name);
    if (!v.ok()) {
      fail(v.error());
      return 0.0f;
    }
    if (v.value() && !v.value()->empty()) return v.value()->front();
    return 0.0f;
  }

 private:
  QuantLinear fail(const Error& error) {
    if (!failed_) {
      failed_ = true;
      error_ = error;
    }
    return {};
  }

  QuantLinear quantize_checked(const std::string& name, const std::vector<float>& w,
                               std::uint64_t in_feat, std::uint64_t out_feat) {
    std::uint64_t want = 0;
    if (!checked_mul(in_feat, out_feat, &want) || w.size() != want) {
      return fail(invalid_data("weight size mismatch for " + name + ": got " +
                               std::to_string(w.size()) + ", expected " +
                               product_text(in_feat, out_feat)));
    }
    return quantize(w.data(), in_feat, out_feat);
  }

  static QuantLinear zeros(std::uint64_t in_feat, std::uint64_t out_feat) {
    const std::vector<float> w(in_feat * out_feat, 0.0f);
    return quantize(w.data(), in_feat, out_feat);
  }

  const SafeTensors& tensors_;
  const ModelConfig& config_;
  bool failed_ = false;
  Error error_;
};

}  // namespace

ModelConfig config_from_metadata(const SafeTensors& tensors) {
  ModelConfig c;
  auto integer = [&](const char* key, std::uint64_t* field) -> bool {
    const std::string* v = tensors.metadata_value(key);
    if (v == nullptr) return false;
    const auto parsed = parse_u64(*v);
    if (!parsed) return false;
    *field = *parsed;
    return true;
  };
  if (!integer("max_enc_len", &c.max_enc_len)) integer("max_seq_len", &c.max_enc_len);
  if (const std::string* v = tensors.metadata_value("activation")) {
    if (*v == "swiglu") c.activation = Activation::SwiGlu;
    else if (*v == "geglu") c.activation = Activation::GeGlu;
  }
  integer("d_model", &c.d_model);
  integer("num_heads", &c.num_heads);
  integer("num_kv_heads", &c.num_kv_heads);
  integer("num_encoder_layers", &c.num_encoder_layers);
  integer("num_decoder_layers", &c.num_decoder_layers);
  integer("vocab_size", &c.vocab_size);
  integer("max_dec_len", &c.max_dec_len);
  integer("ffn_dim", &c.ffn_dim);
  if (const std::string* v = tensors.metadata_value("no_feedforward")) {
    c.no_feedforward = (*v == "1" || *v == "true" || *v == "True");
  }
  if (const std::string* v = tensors.metadata_value("rope_theta")) {
    if (const auto parsed = parse_f32(*v)) c.rope_theta = *parsed;
  }
  return c;
}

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
  const ModelConfig config = config_from_metadata(tensors);
  if (Status s = config.validate(); !s.ok()) return s.error();
  if (!config.no_feedforward && config.ffn_dim == 0) {
    return invalid_data("ffn_dim must be > 0 when feed-forward blocks are enabled");
  }
  {
    // Every request allocates self caches of max_dec_len positions and cross
    // caches of up to max_enc_len positions per decoder layer; sizes whose
    // float count does not even fit in 64 bits can never run.
    std::uint64_t per_layer = 0, total = 0;
    const std::uint64_t positions = config.max_enc_len > config.max_dec_len
                                        ? config.max_enc_len : config.max_dec_len;
    if (config.num_decoder_layers > (std::uint64_t{1} << 60) ||
        !checked_mul(positions, config.kv_dim(), &per_layer) ||
        !checked_mul(per_layer, 4 * config.num_decoder_layers, &total)) {
      return invalid_data("model too large to load: out of memory");
    }
  }

  auto embedding = tensors.tensor_f32("embedding");
  if (!embedding.ok()) return embedding.error();
  if (!embedding.value()) return invalid_data("missing embedding tensor");
  {
    std::uint64_t want = 0;
    const std::uint64_t got = embedding.value()->size();
    if (!checked_mul(config.vocab_size, config.d_model, &want) || got != want) {
      return invalid_data(
          "embedding size mismatch: got " + std::to_string(got) + ", expected " +
          product_text(config.vocab_size, config.d_model));
    }
  }

  WeightLoader loader(tensors, config);
  std::vector<EncoderLayer> encoder_layers;
  for (std::uint64_t i = 0; i < config.num_encoder_layers && !loader.failed(); ++i) {
    const std::string prefix = "encoder." + std::to_string(i);
    EncoderLayer layer;
    if (!config.no_feedforward) loader.load_ffn_block(prefix, layer.ffn, layer.ffn_gate, layer.ffn_norm);
    layer.self_attn = loader.load_attention(prefix + ".self_attn");
    layer.self_attn_gate = loader.load_scalar(prefix + ".self_attn_gate");
    layer.norm = loader.load_vector(prefix + ".norm", config.d_model);
    encoder_layers.push_back(std::move(layer));
  }
  std::vector<DecoderLayer> decoder_layers;
  for (std::uint64_t i = 0; i < config.num_decoder_layers && !loader.failed(); ++i) {
    const std::string prefix = "decoder." + std::to_string(i);
    DecoderLayer layer;
    if (!config.no_feedforward) loader.load_ffn_block(prefix, layer.ffn, layer.ffn_gate, layer.ffn_norm);
    layer.self_attn = loader.load_attention(prefix + ".self_attn");
    layer.self_attn_gate = loader.load_scalar(prefix + ".self_attn_gate");
    layer.self_attn_norm = loader.load_vector(prefix + ".self_attn_norm", config.d_model);
    layer.cross_attn = loader.load_attention(prefix + ".cross_attn");
    layer.cross_attn_gate = loader.load_scalar(prefix + ".cross_attn_gate");
    layer.cross_attn_norm = loader.load_vector(prefix + ".cross_attn_norm", config.d_model);
    decoder_layers.push_back(std::move(layer));
  }
  Tensor encoder_final_norm = loader.load_vector("encoder_final_norm", config.d_model);
  Tensor decoder_final_norm = loader.load_vector("decoder_final_norm", config.d_model);
  if (loader.failed()) return loader.take_error();

  auto model = std::make_shared<const Model>(
      Model::create(config, std::move(*embedding.value()), std::move(encoder_layers),
                    std::move(decoder_layers), std::move(encoder_final_norm),
                    std::move(decoder_final_norm)));

  std::optional<ContrastiveHead> head;
  {
    auto proj = tensors.tensor_f32("contrastive_proj_kernel");
    if (!proj.ok()) return proj.error();
    auto hidden = tensors.tensor_f32("contrastive_hidden_kernel");
    if (!hidden.ok()) return hidden.error();
    auto bias = tensors.tensor_f32("contrastive_hidden_bias");
    if (!bias.ok()) return bias.error();
    if (proj.value() && hidden.value() && bias.value()) {
      const std::uint64_t h = bias.value()->size();
      std::uint64_t hidden_len = 0;
      const bool hidden_ok = checked_mul(h, config.d_model, &hidden_len) &&
                             hidden.value()->size() == hidden_len;
      if (h == 0 || !hidden_ok || proj.value()->size() % h != 0) {
        warn_line("[tarvix] contrastive head shape mismatch \xE2\x80\x94 skipping");
      } else {
        ContrastiveHead c;
        c.hidden = h;
        c.proj = proj.value()->size() / h;
        c.hidden_kernel = std::move(*hidden.value());
        c.hidden_bias = std::move(*bias.value());
        c.proj_kernel = std::move(*proj.value());
        head = std::move(c);
      }
    }
  }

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
  engine.model_ = std::move(model);
  engine.pieces_ = PieceIndex::create(pieces);
  engine.guide_vocab_ = GuideVocab::create(piece_texts);
  engine.tokenizer_ = std::make_shared<const Tokenizer>(std::move(tokenizer));
  engine.head_ = std::move(head);
  engine.max_dec_len_ = config.max_dec_len;
  return engine;
}

std::uint32_t argmax_total_order(const float* v, std::size_t n) {
  std::uint32_t best = 0;
  std::uint32_t best_key = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t key = total_order_key(v[i]);
    if (key >= best_key) {
      best_key = key;
      best = static_cast<std::uint32_t>(i);
    }
  }
  return best;
}

// The guided step's choice: the greatest logit among the allowed ids, under
// the same order as the unguided choice (logit + 0.0, total order, ties to
// the highest id). When the unguided choice is itself allowed it is also the
// guided one, so the full allowed set is built only when it is not.
static std::optional<std::uint32_t> guided_choice(const float* logits, std::size_t V, const SchemaGuide& guide,
                                                  std::vector<std::uint64_t>& allowed) {
  const std::uint32_t unmasked = argmax_plus_zero(logits, V);
  if (guide.allows(unmasked)) return unmasked;
  guide.allowed(allowed);
  std::optional<std::uint32_t> best;
  std::uint32_t best_key = 0;
  const std::size_t n = std::min(V, allowed.size() * 64);
  for (std::size_t w = 0; w * 64 < n; ++w) {
    for (std::uint64_t bits = allowed[w]; bits != 0; bits &= bits - 1) {
      const std::size_t i = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
      if (i >= n) break;
      const std::uint32_t key = total_order_key(logits[i] + 0.0f);
      if (!best || key >= best_key) {
        best_key = key;
        best = static_cast<std::uint32_t>(i);
      }
    }
  }
  return best;
}

std::vector<std::uint32_t> build_prompt(const std::vector<std::uint32_t>& q,
                                        const std::vector<std::uint32_t>& t,
                                        std::uint64_t max_len) {
  const std::uint64_t nq = std::min<std::uint64_t>(max_len < 2 ? 0 : max_len - 2, q.size());
  const std::uint64_t nt = std::min<std::uint64_t>(max_len - std::min(max_len, nq + 1), t.size());
  std::vector<std::uint32_t> prompt;
  prompt.reserve(nq + 1 + nt);
  prompt.insert(prompt.end(), q.begin(), q.begin() + static_cast<std::ptrdiff_t>(nq));
  prompt.push_back(kSeparatorId);
  prompt.insert(prompt.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(nt));
  return prompt;
}

// Ids from a vocabulary longer than the model's enter as the unknown id, so
// no id at or beyond vocab_size reaches the embedding from the tokenizer.
static void clamp_ids(std::vector<std::uint32_t>& ids, std::uint64_t vocab_size) {
  for (std::uint32_t& id : ids) {
    if (id >= vocab_size) id = kUnknownId;
  }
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
  const std::vector<ToolSpec> tools = parse_tools(tools_json);
  const std::string tool_text = compact_json(replace_name_values(tools_json, inbound_pairs(tools)));
  const std::vector<std::uint32_t> q = tok.encode(query);
  const std::vector<std::uint32_t> t = tok.encode(tool_text);

  Generation out;
  const std::uint64_t max_len = config.max_enc_len;
  if ((q.empty() && t.empty()) || max_len == 0) return out;

  std::vector<std::uint32_t> prompt = build_prompt(q, t, max_len);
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
    SchemaGuide guide = SchemaGuide::create(tools, guide_vocab_);
    std::vector<std::uint64_t> allowed;
    std::uint32_t x = kStartStopId;
    // At the call's closing brace the stop id is the only choice, so no
    // further step is run.
    for (std::uint64_t step = 1; step <= max_dec_len_ && !guide.complete(); ++step) {
      decode_step(model, x, cross, self, logits.data(), workspace);
      const std::optional<std::uint32_t> id = guided_choice(logits.data(), vocab, guide, allowed);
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
      raw += id == kGuideLeadId && guide_vocab_->has_lead() ? tok.token_piece(id) : guide_vocab_->bytes(id);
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

  std::string raw = tok.decode(out.token_ids);
  raw = remove_leading_piece(std::move(raw), tok);
  out.final_text = replace_name_values(raw, outbound_pairs(tools));
  return out;
}

std::optional<std::vector<float>> Engine::encode_contrastive(std::string_view text) const {
  if (!head_) return std::nullopt;
  const ContrastiveHead& head = *head_;
  const Model& model = *model_;
  const std::uint64_t d = model.config().d_model;

  std::vector<std::uint32_t> ids = tokenizer_->encode(text);
  // The encoder can place only as many positions as the rotary table holds;
  // longer texts are cut to that length.
  if (ids.size() > model.rope().max_pos) ids.resize(model.rope().max_pos);
  std::vector<float> e(head.proj, 0.0f);
  if (ids.empty()) return e;
  clamp_ids(ids, model.config().vocab_size);

  std::vector<KvCache> cross = new_cross_caches(model, ids.size());
  const Tensor x = encode(model, ids.data(), ids.size(), cross);
  cross.clear();

  std::vector<float> m(d, 0.0f);
  for (std::size_t t = 0; t < ids.size(); ++t) {
    const float* row = x.data() + t * d;
    for (std::uint64_t k = 0; k < d; ++k) m[k] = m[k] + row[k];
  }
  const float r = 1.0f / static_cast<float>(ids.size());
  for (std::uint64_t k = 0; k < d; ++k) m[k] = m[k] * r;

  std::vector<float> h(head.hidden);
  for (std::uint64_t j = 0; j < head.hidden; ++j) {
    float acc = head.hidden_bias[j];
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
  const float norm = std::sqrt(s + 1.0e-12f);
  for (std::uint64_t p = 0; p < head.proj; ++p) e[p] = e[p] / norm;
  return e;
}

std::vector<RankedTool> Engine::rank_tools(std::string_view query,
                                           const std::vector<std::string>& descriptions,
                                           std::uint64_t top_k) const {
  std::vector<RankedTool> ranked;
  if (descriptions.empty()) return ranked;
  const auto eq = encode_contrastive(query);
  if (!eq) return ranked;
  ranked.reserve(descriptions.size());
  for (std::size_t i = 0; i < descriptions.size(); ++i) {
    const auto ei = encode_contrastive(descriptions[i]);
    const std::size_t n = std::min(eq->size(), ei->size());
    float score = -0.0f;
    for (std::size_t k = 0; k < n; ++k) score = score + (*eq)[k] * (*ei)[k];
    ranked.push_back({i, score});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const RankedTool& a, const RankedTool& b) {
    return total_order_key(a.score) > total_order_key(b.score);
  });
  if (top_k < ranked.size()) ranked.resize(static_cast<std::size_t>(top_k));
  return ranked;
}

}  // namespace tarvix
