// Building the panel layout of the embedding, the scalar logits reference and
// the dispatch to the vector kernels chosen with the 4-bit products' path.
#include "core/logits.h"

#include "core/cpu.h"
#include "core/logits_kernels.h"

namespace tarvix {

PanelMatrix PanelMatrix::create(const float* row_major, std::uint64_t rows, std::uint64_t cols) {
  PanelMatrix m;
  m.rows_ = rows;
  m.cols_ = cols;
  m.data_.assign(size_product(size_product(m.panel_count(), cols), kPanelRows), 0.0f);
  for (std::uint64_t r = 0; r < rows; ++r) {
    float* panel = m.data_.data() + (r / kPanelRows) * cols * kPanelRows + r % kPanelRows;
    const float* src = row_major + r * cols;
    for (std::uint64_t c = 0; c < cols; ++c) panel[c * kPanelRows] = src[c];
  }
  return m;
}

void PanelMatrix::copy_row(std::uint64_t r, float* out) const {
  const float* panel = data_.data() + (r / kPanelRows) * cols_ * kPanelRows + r % kPanelRows;
  for (std::uint64_t c = 0; c < cols_; ++c) out[c] = panel[c * kPanelRows];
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
#if defined(__x86_64__) || defined(__i386__)
  const PanelView view{e.panels(), e.rows(), e.cols()};
  switch (quant_isa()) {
    case QuantIsa::Avx512:
      logits_avx512(view, x, out);
      return;
    case QuantIsa::Avx2:
      logits_avx2(view, x, out);
      return;
    default:
      break;
  }
#endif
  logits_ref(e, x, out);
}

}  // namespace tarvix
