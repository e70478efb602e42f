// Internal: the vectorised pieces of attend(). Scores run across positions,
// reading keys of one head transposed (element i of position p at
// kt[i * stride + p]), each lane its own sequential dot product; the weighted
// sum runs across head elements, adding positions in order. Both reproduce
// the scalar loops of attend() bit for bit.
#pragma once

#include <cstdint>

namespace tarvix {

// Query rows one weighted_sums() call takes at most.
constexpr std::uint64_t kWeightedSumRows = 4;

#if defined(__x86_64__) || defined(__i386__)
// scores[p] = scale * (sum_i q[i] * kt[i * stride + p]) for p < m, the sum from
// 0.0 in order of i; m <= stride.
void head_scores_avx2(const float* q, const float* kt, std::uint64_t stride, std::uint64_t m,
                      std::uint64_t head_dim, float scale, float* scores);
void head_scores_avx512(const float* q, const float* kt, std::uint64_t stride, std::uint64_t m,
                        std::uint64_t head_dim, float scale, float* scores);

// out[i] = sum_p w[p] * values[p * row_stride + i] for i < head_dim, from 0.0
// with p ascending.
void weighted_sum_avx2(const float* w, const float* values, std::uint64_t m, std::uint64_t row_stride,
                       std::uint64_t head_dim, float* out);
void weighted_sum_avx512(const float* w, const float* values, std::uint64_t m, std::uint64_t row_stride,
                         std::uint64_t head_dim, float* out);

// weighted_sum() for `rows` query rows over the same values at once: row r
// takes its weights from w + r * w_stride and writes out + r * out_stride.
// Each value row is loaded once for all of them, and their sums run side by
// side (each still from 0.0 with p ascending). rows <= kWeightedSumRows.
void weighted_sums_avx2(const float* w, std::uint64_t w_stride, std::uint64_t rows, const float* values,
                        std::uint64_t m, std::uint64_t row_stride, std::uint64_t head_dim, float* out,
                        std::uint64_t out_stride);
void weighted_sums_avx512(const float* w, std::uint64_t w_stride, std::uint64_t rows, const float* values,
                          std::uint64_t m, std::uint64_t row_stride, std::uint64_t head_dim, float* out,
                          std::uint64_t out_stride);
#endif

}  // namespace tarvix
