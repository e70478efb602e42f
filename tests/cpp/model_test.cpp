// The assembled model on tiny random weights: encode() and decode_step()
// against a plain, separately written forward pass, plus construction,
// cache creation, out-of-range ids and the models without a stack.
#include "core/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

namespace tarvix {
namespace {

using Vec = std::vector<float>;

// Draws each element uniformly from [-scale, scale) with the shared generator, so the sequence of
// calls decides every value.
Vec random_vector(std::size_t n, std::mt19937& rng, float scale = 1.0f) {
  std::uniform_real_distribution<float> dist(-scale, scale);
  Vec v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Quantizes random weights. The reference decodes this same QuantLinear, so quantization error
// never affects the comparison.
QuantLinear random_linear(std::uint64_t in, std::uint64_t out, std::mt19937& rng) {
  const Vec w = random_vector(in * out, rng);
  return quantize(w.data(), in, out);
}

// Query width is num_heads times head_dim, while keys and values use kv_dim. The q and k norm
// weights are one head long and are applied to every head.
AttentionWeights random_attention(const ModelConfig& c, std::mt19937& rng) {
  AttentionWeights w;
  const std::uint64_t q_dim = c.num_heads * c.head_dim();
  w.wq = random_linear(c.d_model, q_dim, rng);
  w.wk = random_linear(c.d_model, c.kv_dim(), rng);
  w.wv = random_linear(c.d_model, c.kv_dim(), rng);
  w.wo = random_linear(q_dim, c.d_model, rng);
  w.q_norm = random_vector(c.head_dim(), rng, 0.5f);
  w.k_norm = random_vector(c.head_dim(), rng, 0.5f);
  return w;
}

// The feed-forward block copies the config's activation, so the model and the reference use the
// same one.
FeedForward random_ffn(const ModelConfig& c, std::mt19937& rng) {
  FeedForward f;
  f.gate_proj = random_linear(c.d_model, c.ffn_dim, rng);
  f.up_proj = random_linear(c.d_model, c.ffn_dim, rng);
  f.down_proj = random_linear(c.ffn_dim, c.d_model, rng);
  f.activation = c.activation;
  return f;
}

// The result is deterministic for a seed. Gates are drawn from [-2, 2], so their sigmoid weights
// vary between about 0.12 and 0.88. Feed-forward parts are filled only when no_feedforward is
// false; otherwise ffn stays empty and the plain pass skips it.
Model random_model(const ModelConfig& c, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> gate(-2.0f, 2.0f);
  Tensor embedding = random_vector(c.vocab_size * c.d_model, rng);
  std::vector<EncoderLayer> enc(c.num_encoder_layers);
  for (EncoderLayer& l : enc) {
    l.self_attn = random_attention(c, rng);
    l.norm = random_vector(c.d_model, rng, 0.5f);
    l.self_attn_gate = gate(rng);
    if (!c.no_feedforward) {
      l.ffn = random_ffn(c, rng);
      l.ffn_norm = random_vector(c.d_model, rng, 0.5f);
      l.ffn_gate = gate(rng);
    }
  }
  std::vector<DecoderLayer> dec(c.num_decoder_layers);
  for (DecoderLayer& l : dec) {
    l.self_attn = random_attention(c, rng);
    l.self_attn_norm = random_vector(c.d_model, rng, 0.5f);
    l.cross_attn = random_attention(c, rng);
    l.cross_attn_norm = random_vector(c.d_model, rng, 0.5f);
    l.self_attn_gate = gate(rng);
    l.cross_attn_gate = gate(rng);
    if (!c.no_feedforward) {
      l.ffn = random_ffn(c, rng);
      l.ffn_norm = random_vector(c.d_model, rng, 0.5f);
      l.ffn_gate = gate(rng);
    }
  }
  Tensor enc_norm = random_vector(c.d_model, rng, 0.5f);
  Tensor dec_norm = random_vector(c.d_model, rng, 0.5f);
  return Model::create(c, std::move(embedding), std::move(enc), std::move(dec),
                       std::move(enc_norm), std::move(dec_norm));
}

// d_model 8 over 2 query heads sharing 1 kv head. max_dec_len 5 is the self-cache capacity that
// the step test fills and then overruns by one step.
ModelConfig tiny_config(Activation act) {
  ModelConfig c;
  c.d_model = 8;
  c.num_heads = 2;
  c.num_kv_heads = 1;
  c.num_encoder_layers = 1;
  c.num_decoder_layers = 1;
  c.vocab_size = 11;
  c.max_enc_len = 6;
  c.max_dec_len = 5;
  c.ffn_dim = 12;
  c.activation = act;
  c.no_feedforward = false;
  return c;
}

// Compares raw bytes, so +0 and -0 differ and NaN payloads must match too.
bool same_bits(const float* a, const float* b, std::size_t n) {
  return std::memcmp(a, b, n * sizeof(float)) == 0;
}

// ---------------------------------------------------------------------------
// A plain forward pass written from the formulas, sharing no code with the
// model beyond reading its weight records. Projections are decoded into
// per-input nibble values and per-group scales first.

struct Dense {
  // g is the group size, at most 32. rows counts the packed byte rows, each of which carries two
  // inputs.
  std::uint64_t in = 0, out = 0, g = 0, rows = 0;
  std::vector<Vec> q;  // q[k][j]: 4-bit value of input k, output j (k < 2 * rows)
  std::vector<Vec> s;  // s[t][j]: scale of group t, output j
};

// Each byte holds two signed 4-bit values: the low nibble for input 2p and the high nibble for
// input 2p+1. Nibbles 8 to 15 map to -8 to -1, so byte 0x9F gives -1 and -7. For in 8, g is 8 with
// one group, so there are 4 rows.
Dense decode(const QuantLinear& w) {
  Dense d;
  d.in = w.in_feat;
  d.out = w.out_feat;
  d.g = std::min<std::uint64_t>(w.in_feat, 32);
  d.rows = w.groups * d.g / 2;
  d.q.assign(2 * d.rows, Vec(d.out));
  for (std::uint64_t p = 0; p < d.rows; ++p) {
    for (std::uint64_t j = 0; j < d.out; ++j) {
      const int byte = w.data[p * d.out + j];
      const int lo = byte & 15, hi = byte >> 4;
      d.q[2 * p][j] = static_cast<float>(lo < 8 ? lo : lo - 16);
      d.q[2 * p + 1][j] = static_cast<float>(hi < 8 ? hi : hi - 16);
    }
  }
  // Scales are stored group-major, one per group and output.
  d.s.assign(w.groups, Vec(d.out));
  for (std::uint64_t t = 0; t < w.groups; ++t) {
    for (std::uint64_t j = 0; j < d.out; ++j) d.s[t][j] = w.scales[t * d.out + j];
  }
  return d;
}

// Accumulates the input pairs in input order, scaling each pair by its group 2p/g. Inputs past in
// read as zero, which covers padding when groups times g exceeds in. The fixed order of additions
// is what allows a bit-for-bit comparison.
Vec project(const Dense& w, const Vec& x) {
  Vec y(w.out);
  for (std::uint64_t j = 0; j < w.out; ++j) {
    float acc = 0.0f;
    for (std::uint64_t p = 0; p < w.rows; ++p) {
      const float x0 = 2 * p < w.in ? x[2 * p] : 0.0f;
      const float x1 = 2 * p + 1 < w.in ? x[2 * p + 1] : 0.0f;
      acc = acc + w.s[2 * p / w.g][j] * (w.q[2 * p][j] * x0 + w.q[2 * p + 1][j] * x1);
    }
    y[j] = acc;
  }
  return y;
}

// Starts the sum of squares from -0 and scales by (w + 1), so zero weights give a plain RMS norm.
// The loop stops at the shorter of x and w.
Vec norm(Vec x, const Vec& w) {
  float ss = -0.0f;
  for (float v : x) ss = ss + v * v;
  const float inv = 1.0f / sqrtf(ss / static_cast<float>(x.size()) + 1e-6f);
  for (std::size_t i = 0; i < x.size() && i < w.size(); ++i) x[i] = ((w[i] + 1.0f) * x[i]) * inv;
  return x;
}

// Written as 1 / (exp(-z) + 1) so the rounding steps follow a single fixed formula.
float sigmoid(float z) { return 1.0f / (expf(-z) + 1.0f); }

// Holds a reference to the model, so it must not outlive it.
struct Naive {
  ModelConfig c;
  std::uint64_t hd;
  const Model& m;

  Naive(const Model& model) : c(model.config()), hd(model.config().head_dim()), m(model) {}

  Vec head(const Vec& v, std::uint64_t h) const { return Vec(v.begin() + h * hd, v.begin() + (h + 1) * hd); }

  // Norm every head of v, optionally rotate it to position pos.
  Vec heads(const Vec& v, std::uint64_t n, const Vec& w, bool rotate, std::uint64_t pos) const {
    // Rotates element i against element i + half by pos / theta^(2i/hd). With hd 4, element 1
    // turns by pos / theta^0.5, and position 0 is left unrotated.
    Vec out;
    for (std::uint64_t h = 0; h < n; ++h) {
      Vec x = norm(head(v, h), w);
      if (rotate) {
        const std::uint64_t half = hd / 2;
        for (std::uint64_t i = 0; i < half; ++i) {
          const float fi = static_cast<float>(i);
          const float angle =
              static_cast<float>(pos) / powf(c.rope_theta, (fi + fi) / static_cast<float>(hd));
          const float a = x[i], b = x[i + half];
          x[i] = a * cosf(angle) - b * sinf(angle);
          x[i + half] = b * cosf(angle) + a * sinf(angle);
        }
      }
      out.insert(out.end(), x.begin(), x.end());
    }
    return out;
  }

  // Joined heads of softmax(q k / sqrt(hd)) v over rows ks, vs.
  Vec attention(const Vec& q, const std::vector<Vec>& ks, const std::vector<Vec>& vs) const {
    Vec out;
    // Grouped heads: head h reads key/value group h / per_kv. With 2 heads over 1 kv head, both
    // heads read group 0.
    const std::uint64_t per_kv = c.num_heads / c.num_kv_heads;
    for (std::uint64_t h = 0; h < c.num_heads; ++h) {
      const std::uint64_t g = h / per_kv;
      Vec sc;
      float mx = -INFINITY;
      for (const Vec& k : ks) {
        float dot = 0.0f;
        for (std::uint64_t i = 0; i < hd; ++i) dot = dot + q[h * hd + i] * k[g * hd + i];
        // Subtracting the maximum score keeps exp from overflowing. The weights below multiply by
        // the reciprocal of the sum rather than dividing by it, which changes the rounding.
        sc.push_back(powf(static_cast<float>(hd), -0.5f) * dot);
        if (sc.back() > mx) mx = sc.back();
      }
      float sum = 0.0f;
      for (float& s : sc) {
        s = expf(s - mx);
        sum = sum + s;
      }
      Vec o(hd, 0.0f);
      for (std::size_t p = 0; p < ks.size(); ++p) {
        const float wgt = sc[p] * (1.0f / sum);
        for (std::uint64_t i = 0; i < hd; ++i) o[i] = o[i] + wgt * vs[p][g * hd + i];
      }
      out.insert(out.end(), o.begin(), o.end());
    }
    return out;
  }

  // Relu clips both the gate and the up value. GeGlu uses the tanh form with 0.044715 and
  // 0.7978846.
  Vec ffn(const FeedForward& f, const Vec& x) const {
    const Vec g = project(decode(f.gate_proj), x);
    const Vec u = project(decode(f.up_proj), x);
    Vec h(g.size());
    for (std::size_t i = 0; i < g.size(); ++i) {
      switch (f.activation) {
        case Activation::Relu:
          h[i] = (g[i] > 0.0f ? g[i] : 0.0f) * (u[i] > 0.0f ? u[i] : 0.0f);
          break;
        case Activation::SwiGlu:
          h[i] = (g[i] * sigmoid(g[i])) * u[i];
          break;
        case Activation::GeGlu: {
          const float t = tanhf((g[i] + g[i] * (g[i] * (g[i] * 0.044715f))) * 0.7978846f);
          h[i] = u[i] * ((g[i] * 0.5f) * (t + 1.0f));
          break;
        }
      }
    }
    return project(decode(f.down_proj), h);
  }

  // Adds sigmoid(gate) times the branch. A gate of -inf adds exactly 0.
  void add(Vec& x, float gate, const Vec& b) const {
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = x[i] + sigmoid(gate) * b[i];
  }

  // Ids at or beyond vocab_size give a zero vector. Other rows are scaled by sqrt(d_model), about
  // 2.828 for 8.
  Vec embed(std::uint32_t t) const {
    Vec x(c.d_model, 0.0f);
    if (t >= c.vocab_size) return x;
    for (std::uint64_t i = 0; i < c.d_model; ++i) {
      x[i] = m.embedding[t * c.d_model + i] * sqrtf(static_cast<float>(c.d_model));
    }
    return x;
  }

  // Each layer first projects every row from the layer's input, then adds attention over all n
  // positions to each row. This makes attention bidirectional, with keys taken before any residual
  // update. Row t is rotated to position t.
  std::vector<Vec> encode(const std::vector<std::uint32_t>& tokens) const {
    std::vector<Vec> x;
    for (std::uint32_t t : tokens) x.push_back(embed(t));
    const std::size_t n = x.size();
    for (const EncoderLayer& l : m.encoder_layers) {
      std::vector<Vec> qs, ks, vs;
      for (std::size_t t = 0; t < n; ++t) {
        const Vec h = norm(x[t], l.norm);
        qs.push_back(heads(project(decode(l.self_attn.wq), h), c.num_heads, l.self_attn.q_norm, true, t));
        ks.push_back(heads(project(decode(l.self_attn.wk), h), c.num_kv_heads, l.self_attn.k_norm, true, t));
        vs.push_back(project(decode(l.self_attn.wv), h));
      }
      for (std::size_t t = 0; t < n; ++t) {
        add(x[t], l.self_attn_gate, project(decode(l.self_attn.wo), attention(qs[t], ks, vs)));
      }
      if (l.ffn) {
        for (std::size_t t = 0; t < n; ++t) add(x[t], l.ffn_gate, ffn(*l.ffn, norm(x[t], l.ffn_norm)));
      }
    }
    // The final norm is applied once, after every layer.
    for (Vec& row : x) row = norm(row, m.encoder_final_norm);
    return x;
  }

  struct Caches {
    std::vector<std::vector<Vec>> self_k, self_v, cross_k, cross_v;
  };

  // Keys come from the encoder output rows and are normed per head but never rotated. Each layer's
  // self caches start empty.
  Caches cross_caches(const std::vector<Vec>& e) const {
    Caches cs;
    for (const DecoderLayer& l : m.decoder_layers) {
      std::vector<Vec> ks, vs;
      for (const Vec& row : e) {
        ks.push_back(heads(project(decode(l.cross_attn.wk), row), c.num_kv_heads, l.cross_attn.k_norm, false, 0));
        vs.push_back(project(decode(l.cross_attn.wv), row));
      }
      cs.cross_k.push_back(ks);
      cs.cross_v.push_back(vs);
      cs.self_k.emplace_back();
      cs.self_v.emplace_back();
    }
    return cs;
  }

  // pos is the number of keys this layer has already cached. The new key is appended before
  // attention runs, so the token attends to itself. Logits are dot products with the unscaled
  // embedding rows.
  Vec step(std::uint32_t token, Caches& cs) const {
    Vec x = embed(token);
    for (std::size_t i = 0; i < m.decoder_layers.size(); ++i) {
      const DecoderLayer& l = m.decoder_layers[i];
      const std::uint64_t pos = cs.self_k[i].size();
      Vec h = norm(x, l.self_attn_norm);
      const Vec q = heads(project(decode(l.self_attn.wq), h), c.num_heads, l.self_attn.q_norm, true, pos);
      cs.self_k[i].push_back(heads(project(decode(l.self_attn.wk), h), c.num_kv_heads, l.self_attn.k_norm, true, pos));
      cs.self_v[i].push_back(project(decode(l.self_attn.wv), h));
      add(x, l.self_attn_gate, project(decode(l.self_attn.wo), attention(q, cs.self_k[i], cs.self_v[i])));

      h = norm(x, l.cross_attn_norm);
      const Vec cq = heads(project(decode(l.cross_attn.wq), h), c.num_heads, l.cross_attn.q_norm, false, 0);
      add(x, l.cross_attn_gate, project(decode(l.cross_attn.wo), attention(cq, cs.cross_k[i], cs.cross_v[i])));

      if (l.ffn) add(x, l.ffn_gate, ffn(*l.ffn, norm(x, l.ffn_norm)));
    }
    x = norm(x, m.decoder_final_norm);
    Vec logits(c.vocab_size);
    for (std::uint64_t v = 0; v < c.vocab_size; ++v) {
      float dot = 0.0f;
      for (std::uint64_t i = 0; i < c.d_model; ++i) dot = dot + x[i] * m.embedding[v * c.d_model + i];
      logits[v] = dot;
    }
    return logits;
  }
};

class AgainstPlainPass : public ::testing::TestWithParam<Activation> {};

// Compares encoder rows, cross caches, and every decode step's logits bit for bit against the
// plain pass, once for each activation.
TEST_P(AgainstPlainPass, EncoderAndDecoderStepsMatchBitForBit) {
  const ModelConfig c = tiny_config(GetParam());
  const Model model = random_model(c, 1234);
  const Naive naive(model);
  // Id 40 is beyond the vocabulary and enters as a zero vector.
  const std::vector<std::uint32_t> prompt = {2, 7, 40, 5, 10};
  const std::uint64_t n = prompt.size();

  // Cross caches are sized for the n prompt tokens, and encode fills them.
  std::vector<KvCache> cross = new_cross_caches(model, n);
  std::vector<KvCache> self = new_self_caches(model);
  const Tensor e = encode(model, prompt.data(), n, cross);
  const std::vector<Vec> want_e = naive.encode(prompt);
  ASSERT_EQ(e.size(), n * c.d_model);
  for (std::uint64_t t = 0; t < n; ++t) {
    EXPECT_TRUE(same_bits(e.data() + t * 8, want_e[t].data(), 8)) << "encoder row " << t;
  }
  Naive::Caches cs = naive.cross_caches(want_e);
  // Each cached row is 4 floats: 1 kv head of head_dim 4.
  ASSERT_EQ(cross[0].len, n);
  for (std::uint64_t t = 0; t < n; ++t) {
    EXPECT_TRUE(same_bits(cross[0].k.data() + t * 4, cs.cross_k[0][t].data(), 4)) << t;
    EXPECT_TRUE(same_bits(cross[0].v.data() + t * 4, cs.cross_v[0][t].data(), 4)) << t;
  }

  // Id 99 is beyond the vocabulary of 11 and enters as a zero vector.
  const std::uint32_t steps[] = {1, 3, 99, 3, 0};
  const float* k_buffer = self[0].k.data();
  // The two extra slots, preset to 123, detect any write past vocab_size.
  Vec logits(c.vocab_size + 2, 123.0f);
  DecodeWorkspace ws = DecodeWorkspace::create(model, n);
  for (std::size_t s = 0; s < std::size(steps); ++s) {
    SCOPED_TRACE(s);
    // Both sides append to their own caches in lockstep, so their positions stay equal.
    decode_step(model, steps[s], cross, self, logits.data(), ws);
    const Vec want = naive.step(steps[s], cs);
    EXPECT_TRUE(same_bits(logits.data(), want.data(), c.vocab_size));
    for (float v : want) EXPECT_TRUE(std::isfinite(v));
    EXPECT_EQ(logits[c.vocab_size], 123.0f);  // entries past vocab_size untouched
    EXPECT_EQ(logits[c.vocab_size + 1], 123.0f);
    EXPECT_EQ(self[0].len, s + 1);
    // The buffer address must not move, so appending never reallocates.
    EXPECT_EQ(self[0].k.data(), k_buffer);  // never reallocated
  }
  // A sixth step finds the cache full (capacity max_dec_len 5): it still runs
  // over the five stored positions.
  decode_step(model, 2, cross, self, logits.data(), ws);
  // The length stays at capacity 5 rather than growing.
  EXPECT_EQ(self[0].len, 5u);
}

INSTANTIATE_TEST_SUITE_P(Activations, AgainstPlainPass,
                         ::testing::Values(Activation::Relu, Activation::SwiGlu, Activation::GeGlu));

// 22.627417 is the float nearest sqrt(512), and half is 32, half of head_dim 64.
TEST(Model, CreateDerivesShapeRopeAndScale) {
  ModelConfig c;  // defaults, no layers to keep it small
  c.num_encoder_layers = 0;
  c.num_decoder_layers = 0;
  const Model m = Model::create(c, Tensor(c.vocab_size * c.d_model, 0.0f), {}, {},
                                Tensor(c.d_model), Tensor(c.d_model));
  EXPECT_EQ(m.shape().n_heads, 8u);
  EXPECT_EQ(m.shape().n_kv_heads, 4u);
  EXPECT_EQ(m.shape().head_dim, 64u);
  EXPECT_EQ(m.rope().max_pos, 1024u);
  EXPECT_EQ(m.rope().half, 32u);
  EXPECT_EQ(m.embed_scale(), 22.627417f);
}

// Self caches hold max_dec_len 5 rows of 4 floats, while cross caches hold the requested 3 rows.
// Both start empty and zeroed.
TEST(Model, CachesAreAllocatedFullAndZeroed) {
  const ModelConfig c = tiny_config(Activation::Relu);
  const Model m = random_model(c, 1);
  const std::vector<KvCache> self = new_self_caches(m);
  const std::vector<KvCache> cross = new_cross_caches(m, 3);
  ASSERT_EQ(self.size(), 1u);
  ASSERT_EQ(cross.size(), 1u);
  EXPECT_EQ(self[0].capacity, 5u);
  EXPECT_EQ(self[0].k.size(), 5u * 4u);
  EXPECT_EQ(cross[0].capacity, 3u);
  EXPECT_EQ(cross[0].v.size(), 3u * 4u);
  for (const KvCache* k : {&self[0], &cross[0]}) {
    EXPECT_EQ(k->len, 0u);
    for (float v : k->k) EXPECT_EQ(v, 0.0f);
    for (float v : k->v) EXPECT_EQ(v, 0.0f);
  }
}

// With no layers, encode is just embedding plus final norm. Zero dec_norm weights give a plain RMS
// norm.
TEST(Model, WithoutStacksOnlyScaleAndFinalNormsRemain) {
  ModelConfig c = tiny_config(Activation::Relu);
  c.num_encoder_layers = 0;
  c.num_decoder_layers = 0;
  std::mt19937 rng(3);
  Tensor emb = random_vector(c.vocab_size * c.d_model, rng);
  const Tensor enc_norm = random_vector(8, rng), dec_norm(8, 0.0f);  // zero: plain RMS norm
  const Model m = Model::create(c, emb, {}, {}, enc_norm, dec_norm);
  const Naive naive(m);

  const std::uint32_t tokens[] = {4, 11, 0};  // 11 == vocab_size: zero row
  std::vector<KvCache> cross;                 // no decoder layers, no caches
  const Tensor e = encode(m, tokens, 3, cross);
  for (int t = 0; t < 3; ++t) {
    const Vec want = norm(naive.embed(tokens[t]), enc_norm);
    EXPECT_TRUE(same_bits(e.data() + t * 8, want.data(), 8)) << t;
  }
  // Row 1 is the out-of-range id: its zero vector normalizes to zeros, because the epsilon keeps
  // the scale finite.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(e[8 + i], 0.0f);

  // Cross caches passed in are left untouched when there is no decoder.
  std::vector<KvCache> spare = {KvCache::create(3, 1, 4)};
  encode(m, tokens, 3, spare);
  EXPECT_EQ(spare[0].len, 0u);

  std::vector<KvCache> self;
  Vec logits(c.vocab_size);
  // No decoder layers, so empty self caches and a workspace created with 0 encoder rows suffice.
  DecodeWorkspace ws = DecodeWorkspace::create(m, 0);
  decode_step(m, 6, cross, self, logits.data(), ws);
  const Vec x = norm(naive.embed(6), dec_norm);
  // Expected logits are summed in index order, the same order the plain pass uses.
  for (std::uint64_t v = 0; v < c.vocab_size; ++v) {
    float dot = 0.0f;
    for (int i = 0; i < 8; ++i) dot = dot + x[i] * emb[v * 8 + i];
    EXPECT_EQ(logits[v], dot) << v;
  }
  // An id beyond the vocabulary gives a zero vector, so every logit is 0.
  decode_step(m, 4000000000u, cross, self, logits.data(), ws);
  for (float v : logits) EXPECT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace tarvix
