// The assembled encoder-decoder: shared embedding (also the tied output
// matrix), encoder and decoder stacks, final norms and the rotary table.
// encode() runs the encoder once and fills the cross caches; decode_step()
// runs the decoder for one token and writes vocab_size logits.
#pragma once

#include <cstdint>
#include <vector>

#include "core/attn.h"
#include "core/config.h"
#include "core/layers.h"
#include "core/logits.h"
#include "core/rope.h"

namespace tarvix {

class Model {
 public:
  // Takes ownership of everything. config must have passed validate() and
  // embedding must hold vocab_size * d_model values; every feed-forward block
  // is d_model -> hidden -> d_model (the loader's shapes).
  static Model create(const ModelConfig& config, Tensor embedding,
                      std::vector<EncoderLayer> encoder_layers,
                      std::vector<DecoderLayer> decoder_layers,
                      Tensor encoder_final_norm, Tensor decoder_final_norm);

  const ModelConfig& config() const { return config_; }
  const AttnShape& shape() const { return shape_; }
  const RopeTable& rope() const { return rope_; }
  float embed_scale() const { return embed_scale_; }

  // (vocab_size, d_model), held in 16-row panels for the logits pass (in 16
  // bits when every value is a bfloat16 value); embedding[v * d_model + i]
  // still reads element (v, i).
  PanelMatrix embedding;
  std::vector<EncoderLayer> encoder_layers;
  std::vector<DecoderLayer> decoder_layers;
  Tensor encoder_final_norm;  // d_model
  Tensor decoder_final_norm;  // d_model

 private:
  ModelConfig config_;
  AttnShape shape_;
  RopeTable rope_;
  float embed_scale_ = 0.0f;
};

// num_decoder_layers caches of capacity max_dec_len each.
std::vector<KvCache> new_self_caches(const Model& model);
// num_decoder_layers caches of capacity n each.
std::vector<KvCache> new_cross_caches(const Model& model, std::uint64_t n);

// Runs the encoder over tokens[n] (n >= 1) and fills cross_caches (one per
// decoder layer, as new_cross_caches() makes them); returns n rows of d_model
// after the final norm. An id at or beyond vocab_size has no embedding row and
// enters as a zero vector. Tokens past the rotary table are left unrotated
// (callers keep n within rope().max_pos).
Tensor encode(const Model& model, const std::uint32_t* tokens, std::uint64_t n,
              std::vector<KvCache>& cross_caches);

// Every buffer a decoder step writes besides the caches and the logits,
// allocated once per request so that steps do not allocate.
struct DecodeWorkspace {
  Tensor x;          // d_model running token vector
  Tensor h;          // d_model normalised copy of x
  Tensor b;          // d_model branch output
  Tensor ffn;        // feed-forward hidden vectors
  AttnScratch attn;  // one token's q, k, v, heads and scores

  // Sized for this model with cross caches of cross_len positions.
  static DecodeWorkspace create(const Model& model, std::uint64_t cross_len);
};

// One decoder step for token; appends one position to every self cache and
// overwrites logits[0 .. vocab_size). Out-of-range ids enter as zero vectors.
// ws is the request's workspace from DecodeWorkspace::create().
void decode_step(const Model& model, std::uint32_t token,
                 const std::vector<KvCache>& cross_caches,
                 std::vector<KvCache>& self_caches, float* logits, DecodeWorkspace& ws);

// The same step up to the logits: returns the final-normed state (d_model
// floats in ws.x) whose products with the embedding rows are the logits, so
// a caller that needs only some of them can compute just those.
const float* decode_state(const Model& model, std::uint32_t token,
                          const std::vector<KvCache>& cross_caches,
                          std::vector<KvCache>& self_caches, DecodeWorkspace& ws);

}  // namespace tarvix
