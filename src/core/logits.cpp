// Building the panel layout of the embedding, the scalar logits reference and
// the dispatch to the vector kernel of the kernel table.
#include "core/logits.h"

#include <cstring>

#include "core/kernels.h"
#include "core/logits_kernels.h"
#include "core/numbers.h"

namespace tarvix {

PanelMatrix PanelMatrix::create(const float* row_major, std::uint64_t rows, std::uint64_t cols) {
  PanelMatrix m;
  m.rows_ = rows;
  m.cols_ = cols;
  const std::uint64_t n = size_product(rows, cols);
  bool bf16 = n > 0;
  for (std::uint64_t i = 0; i < n && bf16; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &row_major[i], sizeof bits);
    bf16 = (bits & 0xFFFFu) == 0;
  }
  m.bf16_ = bf16;
  const std::uint64_t size = size_product(size_product(m.panel_count(), cols), kPanelRows);
  if (bf16) {
    m.half_.assign(size, 0);
  } else {
    m.data_.assign(size, 0.0f);
  }
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::uint64_t start = (r / kPanelRows) * cols * kPanelRows + r % kPanelRows;
    const float* src = row_major + r * cols;
    for (std::uint64_t c = 0; c < cols; ++c) {
      if (bf16) {
        std::uint32_t bits;
        std::memcpy(&bits, &src[c], sizeof bits);
        m.half_[start + c * kPanelRows] = static_cast<std::uint16_t>(bits >> 16);
      } else {
        m.data_[start + c * kPanelRows] = src[c];
      }
    }
  }
  return m;
}

float PanelMatrix::element(std::uint64_t i) const {
  if (!bf16_) return data_[i];
  const std::uint32_t bits = static_cast<std::uint32_t>(half_[i]) << 16;
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

void PanelMatrix::copy_row(std::uint64_t r, float* out) const {
  const std::uint64_t start = (r / kPanelRows) * cols_ * kPanelRows + r % kPanelRows;
  for (std::uint64_t c = 0; c < cols_; ++c) out[c] = element(start + c * kPanelRows);
}

// out[v] = sum_i x[i] * e(v, i), from 0.0, i ascending.
void logits_ref(const PanelMatrix& e, const float* x, float* out) {
  const std::uint64_t cols = e.cols();
  for (std::uint64_t v = 0; v < e.rows(); ++v) {
    float dot = 0.0f;
    for (std::uint64_t i = 0; i < cols; ++i) dot = dot + x[i] * e.at(v, i);
    out[v] = dot;
  }
}

void logits(const PanelMatrix& e, const float* x, float* out) {
  if (const auto kernel = kernels().logits) {
    const PanelView view{e.is_bf16() ? nullptr : e.panels(), e.is_bf16() ? e.panels_bf16() : nullptr, e.rows(),
                         e.cols()};
    kernel(view, x, out);
    return;
  }
  logits_ref(e, x, out);
}

}  // namespace tarvix
