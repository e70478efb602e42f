// The 4-bit quantizer and the scalar reference products. The reference
// kernels fix the per-output order of accumulation; faster kernels reproduce
// it bit for bit.
#include "core/quant.h"

#include <cassert>
#include <cmath>
#include <cstring>

#include "core/kernels.h"
#include "core/numbers.h"
#include "core/parallel.h"
#include "core/quant_kernels.h"

namespace tarvix {

namespace {

// Signed value of a two's-complement nibble (0..15 -> -8..7).
inline float nibble_value(unsigned nib) {
  return static_cast<float>(static_cast<int>(nib & 0xFu) - ((nib & 0x8u) ? 16 : 0));
}

}  // namespace

int quantize_value(float v, float s) {
  const float r = v / s;
  float q = std::trunc(r + std::copysign(0.4999999701976776f, r));
  if (q < -8.0f) q = -8.0f;
  if (q > 7.0f) q = 7.0f;
  return std::isnan(q) ? 0 : static_cast<int>(q);
}

bool QuantLinear::is_consistent() const {
  std::uint64_t padded = 0;
  std::uint64_t bytes = 0;
  std::uint64_t scale_count = 0;
  if (!checked_mul(groups, group_size(), &padded)) return false;
  if (!checked_mul(padded / 2, out_feat, &bytes)) return false;
  if (!checked_mul(groups, out_feat, &scale_count)) return false;
  return data.size() >= bytes && scales.size() >= scale_count;
}

// Scale of group t, output j: s = max(max_k |w(k, j)| / 7, 1e-8) over the
// inputs k < I of the group. Byte (p, j) = q(2p + 1) << 4 | q(2p) & 0xF.
QuantLinear quantize(const float* weights, std::uint64_t in_feat, std::uint64_t out_feat) {
  QuantLinear w;
  w.in_feat = in_feat;
  w.out_feat = out_feat;
  if (in_feat == 0) return w;
  const std::uint64_t g = w.group_size();
  w.groups = (in_feat + g - 1) / g;
  const std::uint64_t padded = w.groups * g;  // P
  const std::uint64_t rows = padded / 2;
  const std::uint64_t out = out_feat;
  w.scales.assign(w.groups * out, 0.0f);
  w.data.assign(rows * out, 0);

  for (std::uint64_t t = 0; t < w.groups; ++t) {
    const std::uint64_t k_end = (t + 1) * g < in_feat ? (t + 1) * g : in_feat;
    for (std::uint64_t j = 0; j < out; ++j) {
      float m = 0.0f;
      for (std::uint64_t k = t * g; k < k_end; ++k) {
        const float a = std::fabs(weights[k * out + j]);
        if (a > m) m = a;  // a NaN magnitude compares false and never wins
      }
      float s = m / 7.0f;
      if (!(s >= 1e-8f)) s = 1e-8f;  // also catches a NaN quotient
      w.scales[t * out + j] = s;
    }
  }

  for (std::uint64_t p = 0; p < rows; ++p) {
    const std::uint64_t k0 = 2 * p;
    const std::uint64_t k1 = 2 * p + 1;
    const float* scale_row = w.scales.data() + (k0 / g) * out;
    for (std::uint64_t j = 0; j < out; ++j) {
      const float s = scale_row[j];
      const float v0 = k0 < in_feat ? weights[k0 * out + j] : 0.0f;
      const float v1 = k1 < in_feat ? weights[k1 * out + j] : 0.0f;
      const unsigned q0 = static_cast<unsigned>(quantize_value(v0, s)) & 0xFu;
      const unsigned q1 = static_cast<unsigned>(quantize_value(v1, s)) & 0xFu;
      w.data[p * out + j] = static_cast<std::uint8_t>((q1 << 4) | q0);
    }
  }
  return w;
}

namespace {

// One input-major block: for each output j, starting from 0.0 and visiting
// byte rows p in order,
//   y[j] = y[j] + s(2p / g, j) * (lo(p, j) * x[2p] + hi(p, j) * x[2p + 1])
// with x[k] = 0.0 for k >= I. Rows run outer so one input pair is applied to
// a run of consecutive outputs; each output still sums in row order.
void matvec_block_ref(const QuantView& w, const float* x, float* y) {
  const std::uint64_t out = w.out_feat;
  const std::uint64_t in = w.in_feat;
  const std::uint64_t g = w.group_size;
  for (std::uint64_t j = 0; j < out; ++j) y[j] = 0.0f;
  for (std::uint64_t p = 0; p < w.rows; ++p) {
    const float x0 = 2 * p < in ? x[2 * p] : 0.0f;
    const float x1 = 2 * p + 1 < in ? x[2 * p + 1] : 0.0f;
    const std::uint8_t* bytes = w.data + p * out;
    const float* scale_row = w.scales + ((2 * p) / g) * out;
    for (std::uint64_t j = 0; j < out; ++j) {
      const float lo = nibble_value(bytes[j]);
      const float hi = nibble_value(static_cast<unsigned>(bytes[j]) >> 4);
      const float pair = lo * x0 + hi * x1;
      y[j] = y[j] + scale_row[j] * pair;
    }
  }
}

}  // namespace

// Every block of the layout in turn; see matvec_block_ref for the formula.
void matvec_ref(const QuantLinear& w, const float* x, float* y) {
  for_each_block(w, 1, [&](const QuantView& v, std::uint64_t j0) { matvec_block_ref(v, x, y + j0); });
}

void pack_for_streaming(QuantLinear& w) {
  // The loader refuses pre-quantized records that fail is_consistent().
  assert(w.is_consistent());
  const std::uint64_t out = w.out_feat;
  if (w.block_width != 0 || out <= kStreamBlock) return;
  const std::uint64_t rows = w.byte_rows();
  const std::uint64_t groups = w.groups;
  std::vector<std::uint8_t> data(rows * out);
  std::vector<float> scales(groups * out);
  for (std::uint64_t j0 = 0; j0 < out; j0 += kStreamBlock) {
    const std::uint64_t block = out - j0 < kStreamBlock ? out - j0 : kStreamBlock;
    for (std::uint64_t p = 0; p < rows; ++p) {
      std::memcpy(data.data() + j0 * rows + p * block, w.data.data() + p * out + j0, block);
    }
    for (std::uint64_t t = 0; t < groups; ++t) {
      std::memcpy(scales.data() + j0 * groups + t * block, w.scales.data() + t * out + j0, block * sizeof(float));
    }
  }
  w.data = std::move(data);
  w.scales = std::move(scales);
  w.block_width = kStreamBlock;
}

void matmul_ref(const QuantLinear& w, const float* x, std::uint64_t n, float* y) {
  for (std::uint64_t r = 0; r < n; ++r) {
    matvec_ref(w, x + r * w.in_feat, y + r * w.out_feat);
  }
}

void matvec(const QuantLinear& w, const float* x, float* y) { kernels().matvec(w, x, y); }

void matmul(const QuantLinear& w, const float* x, std::uint64_t n, float* y) {
  // Rows are independent, so the threads of the caller's budget take ranges
  // of them, in multiples of 12 rows so that the kernels' row tiles (4 and 6)
  // stay whole.
  const auto kernel = kernels().matmul;
  parallel_for(n, 12, [&](std::uint64_t begin, std::uint64_t end, unsigned) {
    kernel(w, x + begin * w.in_feat, end - begin, y + begin * w.out_feat);
  });
}

}  // namespace tarvix
