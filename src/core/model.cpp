// Model construction, cache creation and the two passes: encode() over a
// whole prompt (filling the cross caches) and decode_step() for one token
// with logits from the tied embedding.
#include "core/model.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "core/numbers.h"

namespace tarvix {

Model Model::create(const ModelConfig& config, Tensor embedding,
                    std::vector<EncoderLayer> encoder_layers,
                    std::vector<DecoderLayer> decoder_layers,
                    Tensor encoder_final_norm, Tensor decoder_final_norm) {
  Model model;
  // The row-major copy is released when this returns; only the panels stay.
  const std::uint64_t d = config.d_model;
  model.embedding = PanelMatrix::create(embedding.data(), d == 0 ? 0 : embedding.size() / d, d);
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
// no row (at or beyond vocab_size, or past the stored embedding).
void embed(const Model& model, std::uint32_t token, float* x) {
  const std::uint64_t d = model.config().d_model;
  if (token >= model.config().vocab_size || token >= model.embedding.rows()) {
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

// The batched step needs the loader's shapes: d_model -> hidden -> d_model.
bool batchable(const FeedForward& f, std::uint64_t d) {
  const std::uint64_t hidden = f.gate_proj.out_feat;
  return hidden > 0 && f.gate_proj.in_feat == d && f.up_proj.in_feat == d && f.up_proj.out_feat == hidden &&
         f.down_proj.in_feat == hidden && f.down_proj.out_feat == d;
}

// The encoder layer's feed-forward step for all n rows of x. A row's branch
// depends on that row alone and matmul row r is matvec of row r bit for bit,
// so projecting blocks of rows gives exactly the row-by-row results. h and y
// hold at least kFfnRows * d floats; scratch grows to two hidden-width blocks.
void encoder_ffn_rows(const EncoderLayer& layer, float* x, std::uint64_t n, std::uint64_t d, float* h,
                      float* y, Tensor& scratch) {
  const FeedForward& f = *layer.ffn;
  const std::uint64_t hidden = f.gate_proj.out_feat;
  const std::uint64_t block = std::min(n, kFfnRows);
  if (scratch.size() < 2 * block * hidden) scratch.resize(2 * block * hidden);
  float* g = scratch.data();                   // (block, hidden) gate, then activated
  float* u = scratch.data() + block * hidden;  // (block, hidden) up
  for (std::uint64_t r0 = 0; r0 < n; r0 += block) {
    const std::uint64_t rows = std::min(block, n - r0);
    std::memcpy(h, x + r0 * d, rows * d * sizeof(float));
    for (std::uint64_t r = 0; r < rows; ++r) rms_norm(h + r * d, d, layer.ffn_norm);
    matmul(f.gate_proj, h, rows, g);
    matmul(f.up_proj, h, rows, u);
    activate_all(f.activation, g, u, rows * hidden);
    matmul(f.down_proj, g, rows, y);
    for (std::uint64_t r = 0; r < rows; ++r) gated_residual(x + (r0 + r) * d, layer.ffn_gate, y + r * d, d);
  }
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
  AttnScratch attn = AttnScratch::create(model.shape(), n, n);
  for (const EncoderLayer& layer : model.encoder_layers) {
    std::memcpy(h.data(), x.data(), size * sizeof(float));
    for (std::uint64_t t = 0; t < n; ++t) rms_norm(h.data() + t * d, d, layer.norm);
    encoder_self_attention(layer.self_attn, model.shape(), h.data(), n, model.rope(), a.data(), attn);
    gated_residual(x.data(), layer.self_attn_gate, a.data(), size);
    if (has_ffn(layer.ffn, layer.ffn_norm)) {
      if (batchable(*layer.ffn, d)) {
        encoder_ffn_rows(layer, x.data(), n, d, h.data(), a.data(), scratch);
        continue;
      }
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

DecodeWorkspace DecodeWorkspace::create(const Model& model, std::uint64_t cross_len) {
  const ModelConfig& c = model.config();
  DecodeWorkspace ws;
  ws.x.assign(c.d_model, 0.0f);
  ws.h.assign(c.d_model, 0.0f);
  ws.b.assign(c.d_model, 0.0f);
  // feed_forward() wants room for the wider of gate/down and of gate/up.
  std::uint64_t hidden = 0;
  for (const DecoderLayer& layer : model.decoder_layers) {
    if (!layer.ffn) continue;
    const FeedForward& f = *layer.ffn;
    const std::uint64_t gate = f.gate_proj.out_feat;
    const std::uint64_t need = std::max(gate, f.down_proj.in_feat) + std::max(gate, f.up_proj.out_feat);
    hidden = std::max(hidden, need);
  }
  ws.ffn.assign(hidden, 0.0f);
  ws.attn = AttnScratch::create(model.shape(), 1, std::max(cross_len, c.max_dec_len));
  return ws;
}

void decode_step(const Model& model, std::uint32_t token,
                 const std::vector<KvCache>& cross_caches,
                 std::vector<KvCache>& self_caches, float* logits) {
  std::uint64_t cross_len = 0;
  for (const KvCache& c : cross_caches) cross_len = std::max(cross_len, c.len);
  DecodeWorkspace ws = DecodeWorkspace::create(model, cross_len);
  decode_step(model, token, cross_caches, self_caches, logits, ws);
}

// logits[v] = sum_i x[i] * embedding[v][i], summed from 0.0 in index order
// (logits() in logits.h).
void decode_step(const Model& model, std::uint32_t token,
                 const std::vector<KvCache>& cross_caches,
                 std::vector<KvCache>& self_caches, float* logits, DecodeWorkspace& ws) {
  const std::uint64_t d = model.config().d_model;
  if (ws.x.size() < d) ws.x.resize(d);
  if (ws.h.size() < d) ws.h.resize(d);
  if (ws.b.size() < d) ws.b.resize(d);
  float* x = ws.x.data();
  float* h = ws.h.data();
  float* b = ws.b.data();
  embed(model, token, x);

  // Callers pass one cache of each kind per layer; a short list would leave
  // a layer without its caches, so the stack stops there rather than reading
  // outside the list.
  assert(cross_caches.size() >= model.decoder_layers.size());
  assert(self_caches.size() >= model.decoder_layers.size());
  for (std::uint64_t i = 0; i < model.decoder_layers.size(); ++i) {
    if (i >= cross_caches.size() || i >= self_caches.size()) break;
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

  // Rows the embedding lacks (a shorter matrix than vocab_size) give 0.0.
  const std::uint64_t vocab = model.config().vocab_size;
  const std::uint64_t rows = std::min(vocab, model.embedding.rows());
  if (rows == model.embedding.rows()) {
    tarvix::logits(model.embedding, x, logits);
  } else {
    // Cannot arise from the loader (it checks the embedding size); keep the
    // write within logits[0 .. vocab_size) all the same.
    ws.b.resize(std::max<std::uint64_t>(ws.b.size(), model.embedding.rows()));
    tarvix::logits(model.embedding, x, ws.b.data());
    std::memcpy(logits, ws.b.data(), rows * sizeof(float));
  }
  for (std::uint64_t v = rows; v < vocab; ++v) logits[v] = 0.0f;
}

}  // namespace tarvix
