// Model construction, cache creation and the two passes: encode() over a
// whole prompt (filling the cross caches) and decode_step() for one token
// with logits from the tied embedding.
#include "core/model.h"

#include <cassert>
#include <cstring>

namespace tarvix {

Model Model::create(const ModelConfig& config, Tensor embedding,
                    std::vector<EncoderLayer> encoder_layers,
                    std::vector<DecoderLayer> decoder_layers,
                    Tensor encoder_final_norm, Tensor decoder_final_norm) {
  Model model;
  model.embedding = std::move(embedding);
  model.encoder_layers = std::move(encoder_layers);
  model.decoder_layers = std::move(decoder_layers);
  model.encoder_final_norm = std::move(encoder_final_norm);
  model.decoder_final_norm = std::move(decoder_final_norm);
  model.config_ = config;
  model.shape_.n_heads = config.num_heads;
  model.shape_.n_kv_heads = config.num_kv_heads;
  model.shape_.head_dim = config.head_dim();
  model.rope_ = RopeTable::create(config);
  model.embed_scale_ = config.embed_scale();
  return model;
}

std::vector<KvCache> new_self_caches(const Model& model) {
  const ModelConfig& c = model.config();
  std::vector<KvCache> caches;
  caches.reserve(model.decoder_layers.size());
  for (std::uint64_t i = 0; i < c.num_decoder_layers; ++i) {
    caches.push_back(KvCache::create(c.max_dec_len, c.num_kv_heads, c.head_dim()));
  }
  return caches;
}

std::vector<KvCache> new_cross_caches(const Model& model, std::uint64_t n) {
  const ModelConfig& c = model.config();
  std::vector<KvCache> caches;
  caches.reserve(model.decoder_layers.size());
  for (std::uint64_t i = 0; i < c.num_decoder_layers; ++i) {
    caches.push_back(KvCache::create(n, c.num_kv_heads, c.head_dim()));
  }
  return caches;
}

namespace {

// x[d_model] = embed_scale * embedding row `token`, or zeros when the id has
// no row (at or beyond vocab_size, or past the stored embedding).
void embed(const Model& model, std::uint32_t token, float* x) {
  const std::uint64_t d = model.config().d_model;
  const std::uint64_t rows = d == 0 ? 0 : model.embedding.size() / d;
  if (token >= model.config().vocab_size || token >= rows) {
    for (std::uint64_t i = 0; i < d; ++i) x[i] = 0.0f;
    return;
  }
  const float* row = model.embedding.data() + static_cast<std::uint64_t>(token) * d;
  const float scale = model.embed_scale();
  for (std::uint64_t i = 0; i < d; ++i) x[i] = row[i] * scale;
}

bool has_ffn(const std::optional<FeedForward>& ffn, const Tensor& norm) {
  return ffn.has_value() && !norm.empty();
}

}  // namespace

Tensor encode(const Model& model, const std::uint32_t* tokens, std::uint64_t n,
              std::vector<KvCache>& cross_caches) {
  const std::uint64_t d = model.config().d_model;
  const std::uint64_t size = size_product(n, d);
  Tensor x(size);  // (n, d_model)
  if (n == 0) return x;
  for (std::uint64_t t = 0; t < n; ++t) embed(model, tokens[t], x.data() + t * d);

  Tensor h(size);  // (n, d_model) normalised copy of x
  Tensor a(size);  // (n, d_model) attention branch
  Tensor f(d);     // d_model feed-forward branch of one row
  Tensor scratch;  // feed-forward hidden vectors
  for (const EncoderLayer& layer : model.encoder_layers) {
    std::memcpy(h.data(), x.data(), size * sizeof(float));
    for (std::uint64_t t = 0; t < n; ++t) rms_norm(h.data() + t * d, d, layer.norm);
    encoder_self_attention(layer.self_attn, model.shape(), h.data(), n, model.rope(), a.data());
    gated_residual(x.data(), layer.self_attn_gate, a.data(), size);
    if (has_ffn(layer.ffn, layer.ffn_norm)) {
      for (std::uint64_t t = 0; t < n; ++t) {
        float* row = x.data() + t * d;
        std::memcpy(h.data(), row, d * sizeof(float));
        rms_norm(h.data(), d, layer.ffn_norm);
        feed_forward(*layer.ffn, h.data(), f.data(), scratch);
        gated_residual(row, layer.ffn_gate, f.data(), d);
      }
    }
  }
  for (std::uint64_t t = 0; t < n; ++t) rms_norm(x.data() + t * d, d, model.encoder_final_norm);

  for (std::uint64_t i = 0; i < model.decoder_layers.size() && i < cross_caches.size(); ++i) {
    fill_cross_cache(model.decoder_layers[i].cross_attn, model.shape(), x.data(), n,
                     cross_caches[i]);
  }
  return x;
}

// logits[v] = sum_i x[i] * embedding[v][i], summed from 0.0 in index order.
void decode_step(const Model& model, std::uint32_t token,
                 const std::vector<KvCache>& cross_caches,
                 std::vector<KvCache>& self_caches, float* logits) {
  const std::uint64_t d = model.config().d_model;
  Tensor x(d);  // d_model running token vector
  Tensor h(d);  // d_model normalised copy of x
  Tensor b(d);  // d_model branch output
  Tensor scratch;
  embed(model, token, x.data());

  // Callers pass one cache of each kind per layer; a short list would leave
  // a layer without its caches, so the stack stops there rather than reading
  // outside the list.
  assert(cross_caches.size() >= model.decoder_layers.size());
  assert(self_caches.size() >= model.decoder_layers.size());
  for (std::uint64_t i = 0; i < model.decoder_layers.size(); ++i) {
    if (i >= cross_caches.size() || i >= self_caches.size()) break;
    const DecoderLayer& layer = model.decoder_layers[i];

    std::memcpy(h.data(), x.data(), d * sizeof(float));
    rms_norm(h.data(), d, layer.self_attn_norm);
    decoder_self_attention(layer.self_attn, model.shape(), h.data(), self_caches[i], model.rope(),
                           b.data());
    gated_residual(x.data(), layer.self_attn_gate, b.data(), d);

    std::memcpy(h.data(), x.data(), d * sizeof(float));
    rms_norm(h.data(), d, layer.cross_attn_norm);
    cross_attention(layer.cross_attn, model.shape(), h.data(), cross_caches[i], b.data());
    gated_residual(x.data(), layer.cross_attn_gate, b.data(), d);

    if (has_ffn(layer.ffn, layer.ffn_norm)) {
      std::memcpy(h.data(), x.data(), d * sizeof(float));
      rms_norm(h.data(), d, layer.ffn_norm);
      feed_forward(*layer.ffn, h.data(), b.data(), scratch);
      gated_residual(x.data(), layer.ffn_gate, b.data(), d);
    }
  }
  rms_norm(x.data(), d, model.decoder_final_norm);

  const std::uint64_t vocab = model.config().vocab_size;
  const std::uint64_t rows = d == 0 ? 0 : model.embedding.size() / d;
  for (std::uint64_t v = 0; v < vocab; ++v) {
    if (v >= rows) {
      logits[v] = 0.0f;
      continue;
    }
    const float* e = model.embedding.data() + v * d;
    float dot = 0.0f;
    for (std::uint64_t i = 0; i < d; ++i) dot = dot + x[i] * e[i];
    logits[v] = dot;
  }
}

}  // namespace tarvix
