// Signed 4-bit linear projections with one float scale per group of up to 32
// inputs and per output: the record, the quantizer and the two products.
//
// Layout (input-major): byte p * O + j holds input 2p of output j in its low
// nibble and input 2p + 1 in its high nibble, two's complement -8..7. The
// scale at t * O + j covers inputs t*g .. t*g + g - 1 of output j, g = min(I, 32).
//
// Streaming layout (block_width W > 0, made at load by pack_for_streaming):
// outputs are cut into blocks of W (the last may be narrower, width w_b), and
// each block is an input-major matrix of its own, stored whole: block b starts
// at byte b*W * R and scale b*W * G (R byte rows, G groups), so byte (p, j)
// sits at b*W * R + p * w_b + (j - b*W). A product over one block then reads
// one contiguous run of memory instead of a short piece of every row.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvix {

struct QuantLinear {
  std::vector<std::uint8_t> data;  // (G * g / 2) * out_feat packed bytes
  std::vector<float> scales;       // groups * out_feat
  std::uint64_t in_feat = 0;       // I
  std::uint64_t out_feat = 0;      // O
  std::uint64_t groups = 0;        // G, scale groups per output
  std::uint64_t block_width = 0;   // W; 0 for the input-major layout

  std::uint64_t group_size() const { return in_feat < 32 ? in_feat : 32; }
  // Packed byte rows the products visit: G * g / 2.
  std::uint64_t byte_rows() const { return groups * group_size() / 2; }
  // True when data and scales hold everything the products read.
  bool is_consistent() const;
};

// weights: in_feat * out_feat floats, element (k, j) at k * out_feat + j.
// in_feat must be at least 1.
QuantLinear quantize(const float* weights, std::uint64_t in_feat, std::uint64_t out_feat);

// One weight's 4-bit value: v / s rounded half away from zero (truncation of
// v / s plus 0.4999999701976776f carrying its sign), clamped to -8..7; a NaN
// quotient gives 0.
int quantize_value(float v, float s);

// Outputs per block of the streaming layout: one pass of the widest kernel.
constexpr std::uint64_t kStreamBlock = 128;

// Re-lays an input-major record in blocks of kStreamBlock outputs; products
// give the same bits before and after. A record already packed, or one with
// kStreamBlock outputs or fewer, is left as is. w must pass is_consistent().
void pack_for_streaming(QuantLinear& w);

// y[out_feat] = W x[in_feat]; y is overwritten.
void matvec(const QuantLinear& w, const float* x, float* y);
// Row r of y[n * out_feat] = W (row r of x[n * in_feat]); n >= 1.
void matmul(const QuantLinear& w, const float* x, std::uint64_t n, float* y);

// Scalar reference kernels: they fix the order of operations that every
// faster kernel must reproduce bit for bit.
void matvec_ref(const QuantLinear& w, const float* x, float* y);
void matmul_ref(const QuantLinear& w, const float* x, std::uint64_t n, float* y);

}  // namespace tarvix
