// The loader: configuration from metadata, weights by their stored names
// (pre-quantized records taken as stored, float weights quantized), and the
// contrastive head. Every size read from the file is multiplied with
// overflow checks before it is compared or allocated.
#include "infer/loader.h"

#include <algorithm>
#include <cassert>
#include <string>
#include <utility>
#include <vector>

#include "core/numbers.h"
#include "core/quant.h"
#include "infer/warn.h"

namespace tarvix {
namespace {

// A 128-bit product of two 64-bit sizes always fits exactly, so messages can print the true
// expected count even when checked_mul has reported an overflow.
__extension__ typedef unsigned __int128 u128;

// Decimal text of a product that may not fit in 64 bits, for messages.
std::string product_text(std::uint64_t a, std::uint64_t b) {
  // Both operands are widened before multiplying; a 64-bit product would wrap and print a smaller,
  // wrong number.
  u128 v = static_cast<u128>(a) * b;
  // Zero needs its own case because the digit loop below emits nothing for it.
  if (v == 0) return "0";
  std::string s;
  // Digits come out least significant first, so 120 builds "021", and the reverse below turns it
  // into "120".
  while (v > 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

// The contrastive head's tensors, read after the model.
constexpr const char* kHeadTensors[] = {"contrastive_proj_kernel", "contrastive_hidden_kernel",
                                        "contrastive_hidden_bias"};

// The names of one layer, in the order the loader reads them. Built per layer
// so that a file claiming a huge layer count fails at its first bad layer
// rather than on the size of a name list.
class SlotList {
 public:
  // Only a reference to config is kept, so the list must not outlive the config; every use here is
  // a short-lived local.
  explicit SlotList(const ModelConfig& config) : config_(config) {}

  void linear(std::string name, std::uint64_t in_feat, std::uint64_t out_feat) {
    slots_.push_back(TensorSlot{std::move(name), TensorRole::Linear, in_feat, out_feat, 0});
  }
  void vector(std::string name, std::uint64_t length) {
    slots_.push_back(TensorSlot{std::move(name), TensorRole::Vector, 0, 0, length});
  }
  void scalar(std::string name) {
    slots_.push_back(TensorSlot{std::move(name), TensorRole::Scalar, 0, 0, 0});
  }
  // A layer's optional feed-forward block with its gate and norm.
  void ffn(const std::string& prefix) {
    // Under no_feedforward the block adds no slots at all, so the layer's list begins with
    // attention. load_model skips load_ffn_block under the same flag, which keeps the cursor
    // aligned.
    if (config_.no_feedforward) return;
    const std::uint64_t d = config_.d_model;
    linear(prefix + ".ffn.gate_proj", d, config_.ffn_dim);
    linear(prefix + ".ffn.up_proj", d, config_.ffn_dim);
    linear(prefix + ".ffn.down_proj", config_.ffn_dim, d);
    scalar(prefix + ".ffn_gate");
    vector(prefix + ".ffn_norm", d);
  }
  void attention(const std::string& prefix) {
    const std::uint64_t d = config_.d_model;
    // The query width is head_dim * num_heads, while keys and values use kv_dim(), so the two
    // widths may differ; wo maps the query width back to d_model.
    const std::uint64_t q_dim = config_.head_dim() * config_.num_heads;
    linear(prefix + ".wq", d, q_dim);
    linear(prefix + ".wk", d, config_.kv_dim());
    linear(prefix + ".wv", d, config_.kv_dim());
    linear(prefix + ".wo", q_dim, d);
    vector(prefix + ".q_norm", config_.head_dim());
    vector(prefix + ".k_norm", config_.head_dim());
  }
  std::vector<TensorSlot> take() { return std::move(slots_); }

 private:
  const ModelConfig& config_;
  std::vector<TensorSlot> slots_;
};

// Slot order is the feed-forward block (five slots, when enabled), six self-attention slots, the
// gate and the norm: 13 slots with feed-forward and 8 without. load_model reads them in this same
// order.
std::vector<TensorSlot> encoder_slots(const ModelConfig& config, std::uint64_t i) {
  const std::string prefix = "encoder." + std::to_string(i);
  SlotList list(config);
  list.ffn(prefix);
  list.attention(prefix + ".self_attn");
  list.scalar(prefix + ".self_attn_gate");
  list.vector(prefix + ".norm", config.d_model);
  return list.take();
}

// The decoder adds a cross-attention group after self-attention: 5 + 8 + 8 = 21 slots with
// feed-forward, and 16 without.
std::vector<TensorSlot> decoder_slots(const ModelConfig& config, std::uint64_t i) {
  const std::string prefix = "decoder." + std::to_string(i);
  SlotList list(config);
  list.ffn(prefix);
  list.attention(prefix + ".self_attn");
  list.scalar(prefix + ".self_attn_gate");
  list.vector(prefix + ".self_attn_norm", config.d_model);
  list.attention(prefix + ".cross_attn");
  list.scalar(prefix + ".cross_attn_gate");
  list.vector(prefix + ".cross_attn_norm", config.d_model);
  return list.take();
}

std::vector<TensorSlot> final_norm_slots(const ModelConfig& config) {
  SlotList list(config);
  list.vector("encoder_final_norm", config.d_model);
  list.vector("decoder_final_norm", config.d_model);
  return list.take();
}

// Hands out one layer's slots in order; the loader states the role it
// expects, so the list and the loader cannot drift apart unnoticed.
class SlotCursor {
 public:
  // The cursor holds a reference to the slot vector, so that vector must outlive it; load_model
  // keeps each one in a named local.
  explicit SlotCursor(const std::vector<TensorSlot>& slots) : slots_(slots) {}
  const TensorSlot& next(TensorRole role) {
    // The role and bounds check exists only in builds with assertions; without them a mismatch is
    // not caught here.
    assert(at_ < slots_.size() && slots_[at_].role == role);
    (void)role;
    return slots_[at_++];
  }
  // load_model asserts this after each layer, so slots left unread are caught in builds with
  // assertions.
  bool done() const { return at_ == slots_.size(); }

 private:
  const std::vector<TensorSlot>& slots_;
  std::size_t at_ = 0;
};

// Reads every weight of the model from one container. Failures are kept in
// `error` and end the load at the next check; warnings go out as they occur.
class WeightLoader {
 public:
  // Both are held by reference; the loader must not outlive the container or the config.
  WeightLoader(const SafeTensors& tensors, const ModelConfig& config)
      : tensors_(tensors), config_(config) {}

  bool failed() const { return failed_; }
  // Moves the stored error out, so it is meant to be called once, after failed() turns true.
  Error take_error() { return std::move(error_); }

  QuantLinear load_linear(const TensorSlot& slot) {
    const std::string& name = slot.name;
    const std::uint64_t in_feat = slot.in_feat;
    const std::uint64_t out_feat = slot.out_feat;
    // After the first failure every load returns an empty value without reading. This lets
    // load_model keep making calls and check failed() only once per layer.
    if (failed_) return {};
    auto bytes = tensors_.tensor_bytes(name);
    if (!bytes.ok()) return fail(bytes.error());
    auto scales = tensors_.tensor_f32(name + ".scale");
    if (!scales.ok()) return fail(scales.error());

    // The pre-quantized path needs both the stored bytes under name and the float scales under
    // name + ".scale"; with either one absent the weight is read as floats below.
    if (bytes.value() && scales.value()) {
      std::vector<float>& s = *scales.value();
      // groups is the number of scales per output row; for example, 2048 scales with out_feat 512
      // gives 4 groups. is_consistent then compares the byte count with byte_rows() * out_feat, as
      // the message reports.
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
      // A scale count that does not divide evenly over the rows is only a warning. The same name
      // is then read as floats and quantized, and zeros are used if no float form is found.
      warn_line("Warning: " + name + ".scale length " + std::to_string(s.size()) +
                " is not divisible by out_feat " + std::to_string(out_feat) +
                "; falling back to re-quantize");
      auto floats = tensors_.tensor_f32(name);
      if (!floats.ok()) return fail(floats.error());
      if (!floats.value()) return zeros(in_feat, out_feat);
      return quantize_checked(name, *floats.value(), in_feat, out_feat);
    }

    // The raw bytes are dropped before the float copy is decoded, so the two are not held at the
    // same time.
    bytes.value().reset();  // not needed on the float path
    auto floats = tensors_.tensor_f32(name);
    if (!floats.ok()) return fail(floats.error());
    if (floats.value()) return quantize_checked(name, *floats.value(), in_feat, out_feat);
    // A missing linear weight is not an error: the layer gets an all-zero matrix and loading
    // continues.
    warn_line("Warning: missing tensor " + name + ", using zeros");
    return zeros(in_feat, out_feat);
  }

  // The optional feed-forward block of a layer with its gate and norm.
  void load_ffn_block(SlotCursor& next, std::optional<FeedForward>& ffn, float& gate,
                      Tensor& norm) {
    // The caller's optional is filled only here, so a layer loaded under no_feedforward keeps ffn
    // empty.
    FeedForward f;
    f.gate_proj = load_linear(next.next(TensorRole::Linear));
    f.up_proj = load_linear(next.next(TensorRole::Linear));
    f.down_proj = load_linear(next.next(TensorRole::Linear));
    f.activation = config_.activation;
    ffn = std::move(f);
    gate = load_scalar(next.next(TensorRole::Scalar));
    norm = load_vector(next.next(TensorRole::Vector));
  }

  AttentionWeights load_attention(SlotCursor& next) {
    AttentionWeights a;
    a.wq = load_linear(next.next(TensorRole::Linear));
    a.wk = load_linear(next.next(TensorRole::Linear));
    a.wv = load_linear(next.next(TensorRole::Linear));
    a.wo = load_linear(next.next(TensorRole::Linear));
    a.q_norm = load_vector(next.next(TensorRole::Vector));
    a.k_norm = load_vector(next.next(TensorRole::Vector));
    return a;
  }

  // The decoded list unchanged; `length` zeros when absent.
  Tensor load_vector(const TensorSlot& slot) {
    // A stored vector is taken at whatever length it was stored; slot.length only sizes the zero
    // fill used when the tensor is absent.
    if (failed_) return {};
    auto v = tensors_.tensor_f32(slot.name);
    if (!v.ok()) {
      fail(v.error());
      return {};
    }
    if (v.value()) return std::move(*v.value());
    return Tensor(slot.length, 0.0f);
  }

  // First decoded value; 0.0 when absent or empty.
  float load_scalar(const TensorSlot& slot) {
    if (failed_) return 0.0f;
    auto v = tensors_.tensor_f32(slot.name);
    if (!v.ok()) {
      fail(v.error());
      return 0.0f;
    }
    // Only the first stored value is used; any further values are ignored.
    if (v.value() && !v.value()->empty()) return v.value()->front();
    return 0.0f;
  }

 private:
  // Only the first error is kept. Later failures still return empty values but leave error_
  // unchanged, so take_error reports the earliest cause.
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
    // checked_mul fails on overflow, so a huge in × out claim becomes a mismatch instead of
    // wrapping to match a small tensor. For example, in_feat 4 and out_feat 3 require exactly 12
    // floats.
    if (!checked_mul(in_feat, out_feat, &want) || w.size() != want) {
      return fail(invalid_data("weight size mismatch for " + name + ": got " +
                               std::to_string(w.size()) + ", expected " +
                               product_text(in_feat, out_feat)));
    }
    return quantize(w.data(), in_feat, out_feat);
  }

  // The zero matrix goes through quantize like any loaded weight, so it has the same layout and
  // groups.
  static QuantLinear zeros(std::uint64_t in_feat, std::uint64_t out_feat) {
    const std::vector<float> w(in_feat * out_feat, 0.0f);
    return quantize(w.data(), in_feat, out_feat);
  }

  const SafeTensors& tensors_;
  const ModelConfig& config_;
  bool failed_ = false;
  Error error_;
};

// The head when all three of its tensors are present and their sizes agree
// (bias H, hidden kernel d_model * H, projection a multiple of H); a warning
// and no head when they do not.
Result<std::optional<ContrastiveHead>> load_contrastive_head(const SafeTensors& tensors,
                                                             std::uint64_t d_model) {
  // If any of the three tensors is absent, the head stays nullopt without a warning; only a failed
  // read returns an error.
  std::optional<ContrastiveHead> head;
  auto proj = tensors.tensor_f32(kHeadTensors[0]);
  if (!proj.ok()) return proj.error();
  auto hidden = tensors.tensor_f32(kHeadTensors[1]);
  if (!hidden.ok()) return hidden.error();
  auto bias = tensors.tensor_f32(kHeadTensors[2]);
  if (!bias.ok()) return bias.error();
  if (proj.value() && hidden.value() && bias.value()) {
    const std::uint64_t h = bias.value()->size();
    std::uint64_t hidden_len = 0;
    const bool hidden_ok = checked_mul(h, d_model, &hidden_len) &&
                           hidden.value()->size() == hidden_len;
    // h == 0 is tested first, so the modulo never divides by zero. For example, bias 64 with
    // d_model 256 needs a hidden kernel of 16384, and a projection of 8192 gives c.proj 128.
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
  return head;
}

}  // namespace

ConfigReading read_config(const SafeTensors& tensors) {
  ConfigReading r;
  ModelConfig& c = r.config;
  // Each value is recorded with its origin; `key` stays nullptr (the
  // default) unless a metadata value was taken.
  auto origin = [&](const char* field) -> ConfigOrigin& {
    // The returned reference points into r.origins, and push_back may reallocate. It must
    // therefore be used before the next origin() call, as each block here does.
    r.origins.push_back(ConfigOrigin{field, nullptr, {}});
    return r.origins.back();
  };
  // An absent key returns false and leaves the default. An unparsable value is recorded in ignored
  // and also returns false, so a fallback key can still be tried.
  auto integer = [&](const char* key, std::uint64_t* field, ConfigOrigin& o) -> bool {
    const std::string* v = tensors.metadata_value(key);
    if (v == nullptr) return false;
    const auto parsed = parse_u64(*v);
    if (!parsed) {
      o.ignored.push_back(*v);
      return false;
    }
    *field = *parsed;
    o.key = key;
    return true;
  };
  {
    ConfigOrigin& o = origin("max_enc_len");
    // max_seq_len is consulted only when max_enc_len is absent or unparsable. If both fail to
    // parse, both texts end up in ignored.
    if (!integer("max_enc_len", &c.max_enc_len, o)) integer("max_seq_len", &c.max_enc_len, o);
  }
  {
    ConfigOrigin& o = origin("activation");
    if (const std::string* v = tensors.metadata_value("activation")) {
      // Only "swiglu" and "geglu" change the activation. The key is credited only when the result
      // differs from Relu; any other text is recorded as ignored.
      if (*v == "swiglu") c.activation = Activation::SwiGlu;
      else if (*v == "geglu") c.activation = Activation::GeGlu;
      if (c.activation != Activation::Relu) o.key = "activation";
      else o.ignored.push_back(*v);
    }
  }
  const std::pair<const char*, std::uint64_t*> integers[] = {
      {"d_model", &c.d_model},
      {"num_heads", &c.num_heads},
      {"num_kv_heads", &c.num_kv_heads},
      {"num_encoder_layers", &c.num_encoder_layers},
      {"num_decoder_layers", &c.num_decoder_layers},
      {"vocab_size", &c.vocab_size},
      {"max_dec_len", &c.max_dec_len},
      {"ffn_dim", &c.ffn_dim},
  };
  // Each listed key gets its own origin entry, in this order, whether or not the metadata holds
  // it.
  for (const auto& [key, field] : integers) integer(key, field, origin(key));
  {
    ConfigOrigin& o = origin("no_feedforward");
    if (const std::string* v = tensors.metadata_value("no_feedforward")) {
      // Any other text, such as "0" or "yes", means false, and the key is still credited as the
      // value's origin.
      c.no_feedforward = (*v == "1" || *v == "true" || *v == "True");
      o.key = "no_feedforward";
    }
  }
  {
    ConfigOrigin& o = origin("rope_theta");
    if (const std::string* v = tensors.metadata_value("rope_theta")) {
      // An unparsable rope_theta keeps the default value and records the text as ignored.
      if (const auto parsed = parse_f32(*v)) {
        c.rope_theta = *parsed;
        o.key = "rope_theta";
      } else {
        o.ignored.push_back(*v);
      }
    }
  }
  return r;
}

// Only the config is kept; the per-field origins are discarded.
ModelConfig config_from_metadata(const SafeTensors& tensors) { return read_config(tensors).config; }

Status check_config(const ModelConfig& config) {
  if (Status s = config.validate(); !s.ok()) return s;
  // A feed-forward width of zero is refused only when the blocks are enabled; under no_feedforward
  // ffn_dim is never used for slots.
  if (!config.no_feedforward && config.ffn_dim == 0) {
    return invalid_data("ffn_dim must be > 0 when feed-forward blocks are enabled");
  }
  return Status::success();
}

// Lists every slot name in load order: the embedding, the encoder layers, the decoder layers, the
// final norms and then the head tensors. Unlike load_model, it builds the whole list at once.
std::vector<TensorSlot> tensor_slots(const ModelConfig& config) {
  std::vector<TensorSlot> slots;
  slots.push_back(TensorSlot{"embedding", TensorRole::Embedding, 0, 0, 0});
  auto append = [&slots](std::vector<TensorSlot> more) {
    for (TensorSlot& slot : more) slots.push_back(std::move(slot));
  };
  for (std::uint64_t i = 0; i < config.num_encoder_layers; ++i) append(encoder_slots(config, i));
  for (std::uint64_t i = 0; i < config.num_decoder_layers; ++i) append(decoder_slots(config, i));
  append(final_norm_slots(config));
  for (const char* name : kHeadTensors) {
    slots.push_back(TensorSlot{name, TensorRole::Head, 0, 0, 0});
  }
  return slots;
}

Result<LoadedModel> load_model(const SafeTensors& tensors) {
  const ModelConfig config = config_from_metadata(tensors);
  if (Status s = check_config(config); !s.ok()) return s.error();
  {
    // Every request allocates self caches of max_dec_len positions and cross
    // caches of up to max_enc_len positions per decoder layer; sizes whose
    // float count does not even fit in 64 bits can never run.
    std::uint64_t per_layer = 0, total = 0;
    // The larger of the two lengths bounds both the self caches and the cross caches.
    const std::uint64_t positions = config.max_enc_len > config.max_dec_len
                                        ? config.max_enc_len : config.max_dec_len;
    // Capping the layer count at 2^60 keeps 4 * num_decoder_layers at or below 2^62, so that
    // product cannot wrap before checked_mul sees it.
    if (config.num_decoder_layers > (std::uint64_t{1} << 60) ||
        !checked_mul(positions, config.kv_dim(), &per_layer) ||
        !checked_mul(per_layer, 4 * config.num_decoder_layers, &total)) {
      return invalid_data("model too large to load: out of memory");
    }
  }

  auto embedding = tensors.tensor_f32("embedding");
  if (!embedding.ok()) return embedding.error();
  // The embedding is the one tensor whose absence is an error rather than a warning.
  if (!embedding.value()) return invalid_data("missing embedding tensor");
  {
    std::uint64_t want = 0;
    const std::uint64_t got = embedding.value()->size();
    // For example, vocab_size 32000 with d_model 512 requires exactly 16384000 floats.
    if (!checked_mul(config.vocab_size, config.d_model, &want) || got != want) {
      return invalid_data(
          "embedding size mismatch: got " + std::to_string(got) + ", expected " +
          product_text(config.vocab_size, config.d_model));
    }
  }

  WeightLoader loader(tensors, config);
  std::vector<EncoderLayer> encoder_layers;
  // The loop stops at the first failed layer, so a file claiming many layers does not keep
  // building layers after a failure.
  for (std::uint64_t i = 0; i < config.num_encoder_layers && !loader.failed(); ++i) {
    const std::vector<TensorSlot> slots = encoder_slots(config, i);
    SlotCursor next(slots);
    EncoderLayer layer;
    // Under no_feedforward the slot list has no feed-forward entries, so skipping this call keeps
    // the cursor on the attention slots.
    if (!config.no_feedforward) loader.load_ffn_block(next, layer.ffn, layer.ffn_gate, layer.ffn_norm);
    layer.self_attn = loader.load_attention(next);
    layer.self_attn_gate = loader.load_scalar(next.next(TensorRole::Scalar));
    layer.norm = loader.load_vector(next.next(TensorRole::Vector));
    assert(next.done());
    encoder_layers.push_back(std::move(layer));
  }
  std::vector<DecoderLayer> decoder_layers;
  for (std::uint64_t i = 0; i < config.num_decoder_layers && !loader.failed(); ++i) {
    const std::vector<TensorSlot> slots = decoder_slots(config, i);
    SlotCursor next(slots);
    DecoderLayer layer;
    if (!config.no_feedforward) loader.load_ffn_block(next, layer.ffn, layer.ffn_gate, layer.ffn_norm);
    layer.self_attn = loader.load_attention(next);
    layer.self_attn_gate = loader.load_scalar(next.next(TensorRole::Scalar));
    layer.self_attn_norm = loader.load_vector(next.next(TensorRole::Vector));
    layer.cross_attn = loader.load_attention(next);
    layer.cross_attn_gate = loader.load_scalar(next.next(TensorRole::Scalar));
    layer.cross_attn_norm = loader.load_vector(next.next(TensorRole::Vector));
    assert(next.done());
    decoder_layers.push_back(std::move(layer));
  }
  // The final norms are requested even after a failure, but they return empty values; the error is
  // then checked once, just below.
  const std::vector<TensorSlot> finals = final_norm_slots(config);
  SlotCursor next(finals);
  Tensor encoder_final_norm = loader.load_vector(next.next(TensorRole::Vector));
  Tensor decoder_final_norm = loader.load_vector(next.next(TensorRole::Vector));
  if (loader.failed()) return loader.take_error();

  LoadedModel loaded;
  // The loaded weights are moved into the model, so the vectors here are left moved-from.
  loaded.model = std::make_shared<const Model>(
      Model::create(config, std::move(*embedding.value()), std::move(encoder_layers),
                    std::move(decoder_layers), std::move(encoder_final_norm),
                    std::move(decoder_final_norm)));

  // The head is read only after the model is built, so a head read error returns that error and
  // the built model is discarded.
  Result<std::optional<ContrastiveHead>> head = load_contrastive_head(tensors, config.d_model);
  if (!head.ok()) return head.error();
  loaded.head = head.take();
  return loaded;
}

}  // namespace tarvix
