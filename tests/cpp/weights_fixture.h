// Test helper: writes small weights containers in memory (header JSON plus
// data area) and fills them with seeded random models of a given shape.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/quant.h"

namespace tarvix::testing_fixture {

// Collects metadata pairs and tensors in call order and serializes them only in build; each adder
// returns the builder so calls can chain.
class WeightsBuilder {
 public:
  // Key and value go into the header JSON verbatim, with no escaping, and a repeated key is
  // written twice.
  WeightsBuilder& meta(const std::string& key, const std::string& value) {
    meta_.emplace_back(key, value);
    return *this;
  }
  // Dtype and shape are written as given; nothing checks that the byte count matches them.
  WeightsBuilder& raw(const std::string& name, const std::string& dtype,
                      std::vector<std::uint64_t> shape, std::vector<std::uint8_t> bytes) {
    tensors_.push_back({name, dtype, std::move(shape), std::move(bytes)});
    return *this;
  }
  // Copies the floats' in-memory bytes, e.g. three values give 12 bytes under shape [3]; the empty
  // check keeps memcpy off a possibly null pointer.
  WeightsBuilder& f32(const std::string& name, const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes(values.size() * 4);
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return raw(name, "F32", {values.size()}, std::move(bytes));
  }
  // Pre-quantized layout: packed bytes under name, scales under name.scale.
  WeightsBuilder& quantized(const std::string& name, const QuantLinear& w) {
    // Packed bytes are stored flat, so the shape is just their count, not the matrix dimensions.
    raw(name, "I8", {w.data.size()}, w.data);
    return f32(name + ".scale", w.scales);
  }

  // Output is an 8-byte little-endian header length, the header JSON, then every tensor's bytes
  // back to back in insertion order.
  std::vector<std::uint8_t> build() const {
    std::string header = "{";
    if (!meta_.empty()) {
      header += "\"__metadata__\":{";
      for (std::size_t i = 0; i < meta_.size(); ++i) {
        if (i) header += ",";
        header += "\"" + meta_[i].first + "\":\"" + meta_[i].second + "\"";
      }
      header += "}";
    }
    std::vector<std::uint8_t> data;
    for (const auto& t : tensors_) {
      // A comma is due once anything follows the opening brace, whether metadata or an earlier
      // tensor.
      if (header.size() > 1) header += ",";
      header += "\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[";
      for (std::size_t i = 0; i < t.shape.size(); ++i) {
        if (i) header += ",";
        header += std::to_string(t.shape[i]);
      }
      // Offsets are relative to the data area, e.g. tensors of 12 and 4 bytes get [0,12] and
      // [12,16].
      header += "],\"data_offsets\":[" + std::to_string(data.size()) + "," +
                std::to_string(data.size() + t.bytes.size()) + "]}";
      data.insert(data.end(), t.bytes.begin(), t.bytes.end());
    }
    header += "}";
    const std::uint64_t n = header.size();
    std::vector<std::uint8_t> out(8 + header.size() + data.size());
    // Writes the length one byte at a time so the prefix is little-endian on any host.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
    std::memcpy(out.data() + 8, header.data(), header.size());
    if (!data.empty()) std::memcpy(out.data() + 8 + header.size(), data.data(), data.size());
    return out;
  }

 private:
  // One pending tensor, kept until build lays out its offsets.
  struct Entry {
    std::string name;
    std::string dtype;
    std::vector<std::uint64_t> shape;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::pair<std::string, std::string>> meta_;
  std::vector<Entry> tensors_;
};

// Controls what random_model writes; the defaults give a float model with no contrastive head.
struct RandomModelOptions {
  std::uint32_t seed = 1;
  bool prequantized = false;  // write I4 bytes + scales instead of floats
  std::uint64_t head_hidden = 0;  // contrastive head H (0: no head)
  std::uint64_t head_proj = 0;    // contrastive head P
  float scale = 0.5f;             // weights uniform in [-scale, scale]
};

// Metadata for config plus every tensor the loader reads, random.
inline WeightsBuilder random_model(const ModelConfig& c, const RandomModelOptions& o) {
  // Metadata mirrors the config, so reading it back should reproduce c.
  WeightsBuilder b;
  b.meta("d_model", std::to_string(c.d_model))
      .meta("num_heads", std::to_string(c.num_heads))
      .meta("num_kv_heads", std::to_string(c.num_kv_heads))
      .meta("num_encoder_layers", std::to_string(c.num_encoder_layers))
      .meta("num_decoder_layers", std::to_string(c.num_decoder_layers))
      .meta("vocab_size", std::to_string(c.vocab_size))
      .meta("max_enc_len", std::to_string(c.max_enc_len))
      .meta("max_dec_len", std::to_string(c.max_dec_len))
      .meta("ffn_dim", std::to_string(c.ffn_dim))
      .meta("no_feedforward", c.no_feedforward ? "true" : "false")
      .meta("activation", c.activation == Activation::SwiGlu  ? "swiglu"
                          : c.activation == Activation::GeGlu ? "geglu"
                                                              : "relu");
  // Every tensor draws from this one generator in a fixed order, so a seed always yields the same
  // model, and adding a tensor changes the values of every tensor after it.
  std::mt19937 rng(o.seed);
  std::uniform_real_distribution<float> dist(-o.scale, o.scale);
  auto rand_vec = [&](std::uint64_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
  };
  // A linear layer has in*out values, e.g. 4 by 8 gives 32 draws; when prequantized they are
  // quantized here and stored as bytes plus scales.
  auto linear = [&](const std::string& name, std::uint64_t in, std::uint64_t out) {
    const std::vector<float> w = rand_vec(in * out);
    if (o.prequantized) {
      b.quantized(name, quantize(w.data(), in, out));
    } else {
      b.f32(name, w);
    }
  };
  // The query width is head_dim times num_heads, which need not equal d_model.
  const std::uint64_t d = c.d_model, hd = c.head_dim(), q = hd * c.num_heads, kv = c.kv_dim();
  auto attention = [&](const std::string& p) {
    linear(p + ".wq", d, q);
    linear(p + ".wk", d, kv);
    linear(p + ".wv", d, kv);
    linear(p + ".wo", q, d);
    b.f32(p + ".q_norm", rand_vec(hd));
    b.f32(p + ".k_norm", rand_vec(hd));
  };
  auto ffn = [&](const std::string& p) {
    // With no feedforward none of the five tensors is written and no values are drawn for them.
    if (c.no_feedforward) return;
    linear(p + ".ffn.gate_proj", d, c.ffn_dim);
    linear(p + ".ffn.up_proj", d, c.ffn_dim);
    linear(p + ".ffn.down_proj", c.ffn_dim, d);
    b.f32(p + ".ffn_gate", rand_vec(1));
    b.f32(p + ".ffn_norm", rand_vec(d));
  };
  b.f32("embedding", rand_vec(c.vocab_size * d));
  for (std::uint64_t i = 0; i < c.num_encoder_layers; ++i) {
    const std::string p = "encoder." + std::to_string(i);
    attention(p + ".self_attn");
    b.f32(p + ".self_attn_gate", rand_vec(1));
    b.f32(p + ".norm", rand_vec(d));
    ffn(p);
  }
  for (std::uint64_t i = 0; i < c.num_decoder_layers; ++i) {
    const std::string p = "decoder." + std::to_string(i);
    attention(p + ".self_attn");
    b.f32(p + ".self_attn_gate", rand_vec(1));
    b.f32(p + ".self_attn_norm", rand_vec(d));
    attention(p + ".cross_attn");
    b.f32(p + ".cross_attn_gate", rand_vec(1));
    b.f32(p + ".cross_attn_norm", rand_vec(d));
    ffn(p);
  }
  b.f32("encoder_final_norm", rand_vec(d));
  b.f32("decoder_final_norm", rand_vec(d));
  // The head is written only for a nonzero hidden size; head_proj of zero then gives an empty
  // projection kernel.
  if (o.head_hidden > 0) {
    b.f32("contrastive_hidden_kernel", rand_vec(d * o.head_hidden));
    b.f32("contrastive_hidden_bias", rand_vec(o.head_hidden));
    b.f32("contrastive_proj_kernel", rand_vec(o.head_hidden * o.head_proj));
  }
  return b;
}

}  // namespace tarvix::testing_fixture
