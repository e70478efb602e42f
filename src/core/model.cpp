// Model construction, cache creation and the two passes: encode() over a
// whole prompt (filling the cross caches) and decode_step() for one token
// with logits from the tied embedding.
#include "core/model.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "core/numbers.h"
#include "core/parallel.h"

namespace tarvix {

Model Model::create(const ModelConfig& config, Tensor embedding,
                    std::vector<EncoderLayer> encoder_layers,
                    std::vector<DecoderLayer> decoder_layers,
                    Tensor encoder_final_norm, Tensor decoder_final_norm) {
  Model model;
  // The loader checks the embedding's length: vocab_size rows of d_model.
  // The row-major copy is released when this returns; only the panels stay.
  const std::uint64_t d = config.d_model;
  assert(d > 0 && embedding.size() / d == config.vocab_size && embedding.size() % d == 0);
  model.embedding = PanelMatrix::create(embedding.data(), embedding.size() / d, d);
  model.encoder_layers = std::move(encoder_layers);
  model.decoder_layers = std::move(decoder_layers);
  // Products read each weight once per token: lay them out as contiguous
  // runs (same results, see pack_for_streaming).
  const auto pack_attention = [](AttentionWeights& a) {
    for (QuantLinear* w : {&a.wq, &a.wk, &a.wv, &a.wo}) pack_for_streaming(*w);
  };
  const auto pack_ffn = [](std::optional<FeedForward>& f) {
    if (!f) return;
    for (QuantLinear* w : {&f->gate_proj, &f->up_proj, &f->down_proj}) pack_for_streaming(*w);
  };
  for (EncoderLayer& layer : model.encoder_layers) {
    pack_attention(layer.self_attn);
    pack_ffn(layer.ffn);
  }
  for (DecoderLayer& layer : model.decoder_layers) {
    pack_attention(layer.self_attn);
    pack_attention(layer.cross_attn);
    pack_ffn(layer.ffn);
  }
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
// no row (at or beyond vocab_size, the embedding's row count).
void embed(const Model& model, std::uint32_t token, float* x) {
  const std::uint64_t d = model.config().d_model;
  if (token >= model.embedding.rows()) {
    for (std::uint64_t i = 0; i < d; ++i) x[i] = 0.0f;
    return;
  }
  model.embedding.copy_row(token, x);
  const float scale = model.embed_scale();
  for (std::uint64_t i = 0; i < d; ++i) x[i] = x[i] * scale;
}

bool has_ffn(const std::optional<FeedForward>& ffn, const Tensor& norm) {
  return ffn.has_value() && !norm.empty();
}

// Token rows per batch of the encoder's feed-forward step: enough to decode
// each weight byte once for many rows, few enough that the two hidden-width
// blocks (2 * 64 * ffn_dim floats) stay in cache.
constexpr std::uint64_t kFfnRows = 64;

// The loader builds every block d_model -> ffn_dim -> d_model, with ffn_dim > 0.
[[maybe_unused]] bool has_loader_shapes(const FeedForward& f, std::uint64_t d) {
  const std::uint64_t hidden = f.gate_proj.out_feat;
  return hidden > 0 && f.gate_proj.in_feat == d && f.up_proj.in_feat == d && f.up_proj.out_feat == hidden &&
         f.down_proj.in_feat == hidden && f.down_proj.out_feat == d;
}

// The encoder layer's feed-forward step for all n rows of x. A row's branch
// depends on that row alone and matmul row r is matvec of row r bit for bit,
// so projecting blocks of rows gives exactly the row-by-row results, and the
// threads of the caller's budget can take ranges of rows. h and y hold n * d
// floats (a range uses its own rows of them); scratch grows to two
// hidden-width blocks per thread.
void encoder_ffn_rows(const EncoderLayer& layer, float* x, std::uint64_t n, std::uint64_t d, float* h,
                      float* y, Tensor& scratch) {
  const FeedForward& f = *layer.ffn;
  assert(has_loader_shapes(f, d));
  const std::uint64_t hidden = f.gate_proj.out_feat;
  const std::uint64_t block = std::min(n, kFfnRows);
  const std::uint64_t per_thread = size_product(size_product(2, block), hidden);
  const std::uint64_t want = size_product(per_thread, thread_budget());
  if (scratch.size() < want) scratch.resize(want);
  parallel_for(n, 12, [&](std::uint64_t begin, std::uint64_t end, unsigned slot) {
    float* g = scratch.data() + slot * per_thread;  // (block, hidden) gate, then activated
    float* u = g + block * hidden;                  // (block, hidden) up
    for (std::uint64_t r0 = begin; r0 < end; r0 += block) {
      const std::uint64_t rows = std::min(block, end - r0);
      float* hr = h + r0 * d;
      float* yr = y + r0 * d;
      std::memcpy(hr, x + r0 * d, rows * d * sizeof(float));
      for (std::uint64_t r = 0; r < rows; ++r) rms_norm(hr + r * d, d, layer.ffn_norm);
      matmul(f.gate_proj, hr, rows, g);
      matmul(f.up_proj, hr, rows, u);
      activate_all(f.activation, g, u, rows * hidden);
      matmul(f.down_proj, g, rows, yr);
      for (std::uint64_t r = 0; r < rows; ++r) gated_residual(x + (r0 + r) * d, layer.ffn_gate, yr + r * d, d);
    }
  });
}

// rms_norm of each of the n rows of x (d wide), rows in ranges over the
// caller's threads.
void norm_rows(float* x, std::uint64_t n, std::uint64_t d, const Tensor& weight) {
  parallel_for(n, 16, [&](std::uint64_t begin, std::uint64_t end, unsigned) {
    for (std::uint64_t t = begin; t < end; ++t) rms_norm(x + t * d, d, weight);
  });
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
  Tensor a(size);  // (n, d_model) attention branch, then feed-forward branch
  Tensor scratch;  // feed-forward hidden vectors
  AttnScratch attn = AttnScratch::create(model.shape(), n, n);
  for (const EncoderLayer& layer : model.encoder_layers) {
    std::memcpy(h.data(), x.data(), size * sizeof(float));
    norm_rows(h.data(), n, d, layer.norm);
    encoder_self_attention(layer.self_attn, model.shape(), h.data(), n, model.rope(), a.data(), attn);
    gated_residual(x.data(), layer.self_attn_gate, a.data(), size);
    if (has_ffn(layer.ffn, layer.ffn_norm)) {
      encoder_ffn_rows(layer, x.data(), n, d, h.data(), a.data(), scratch);
    }
  }
  norm_rows(x.data(), n, d, model.encoder_final_norm);

  // One cross cache per decoder layer, as new_cross_caches() makes them.
  assert(cross_caches.size() >= model.decoder_layers.size());
  for (std::uint64_t i = 0; i < model.decoder_layers.size(); ++i) {
    fill_cross_cache(model.decoder_layers[i].cross_attn, model.shape(), x.data(), n,
                     cross_caches[i]);
  }
  return x;
}

DecodeWorkspace DecodeWorkspace::create(const Model& model, std::uint64_t cross_len) {
  const ModelConfig& c = model.config();
  DecodeWorkspace ws;
  ws.x.assign(c.d_model, 0.0f);
  ws.h.assign(c.d_model, 0.0f);
  ws.b.assign(c.d_model, 0.0f);
  // feed_forward() wants two vectors of the hidden width.
  std::uint64_t hidden = 0;
  for (const DecoderLayer& layer : model.decoder_layers) {
    if (layer.ffn) hidden = std::max(hidden, layer.ffn->gate_proj.out_feat);
  }
  ws.ffn.assign(2 * hidden, 0.0f);
  ws.attn = AttnScratch::create(model.shape(), 1, std::max(cross_len, c.max_dec_len));
  return ws;
}

// logits[v] = sum_i x[i] * embedding[v][i], summed from 0.0 in index order
// (logits() in logits.h).
const float* decode_state(const Model& model, std::uint32_t token,
                          const std::vector<KvCache>& cross_caches,
                          std::vector<KvCache>& self_caches, DecodeWorkspace& ws) {
  const std::uint64_t d = model.config().d_model;
  assert(ws.x.size() >= d && ws.h.size() >= d && ws.b.size() >= d);
  float* x = ws.x.data();
  float* h = ws.h.data();
  float* b = ws.b.data();
  embed(model, token, x);

  // One cache of each kind per layer, as new_cross_caches() and
  // new_self_caches() make them.
  assert(cross_caches.size() >= model.decoder_layers.size());
  assert(self_caches.size() >= model.decoder_layers.size());
  for (std::uint64_t i = 0; i < model.decoder_layers.size(); ++i) {
    const DecoderLayer& layer = model.decoder_layers[i];

    std::memcpy(h, x, d * sizeof(float));
    rms_norm(h, d, layer.self_attn_norm);
    decoder_self_attention(layer.self_attn, model.shape(), h, self_caches[i], model.rope(), b,
                           ws.attn);
    gated_residual(x, layer.self_attn_gate, b, d);

    std::memcpy(h, x, d * sizeof(float));
    rms_norm(h, d, layer.cross_attn_norm);
    cross_attention(layer.cross_attn, model.shape(), h, cross_caches[i], b, ws.attn);
    gated_residual(x, layer.cross_attn_gate, b, d);

    if (has_ffn(layer.ffn, layer.ffn_norm)) {
      std::memcpy(h, x, d * sizeof(float));
      rms_norm(h, d, layer.ffn_norm);
      feed_forward(*layer.ffn, h, b, ws.ffn);
      gated_residual(x, layer.ffn_gate, b, d);
    }
  }
  rms_norm(x, d, model.decoder_final_norm);
  return x;
}

void decode_step(const Model& model, std::uint32_t token,
                 const std::vector<KvCache>& cross_caches,
                 std::vector<KvCache>& self_caches, float* logits, DecodeWorkspace& ws) {
  const float* state = decode_state(model, token, cross_caches, self_caches, ws);
  // The embedding has vocab_size rows (Model::create).
  tarvix::logits(model.embedding, state, logits);
}

}  // namespace tarvix
