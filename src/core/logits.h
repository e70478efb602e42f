// The tied output pass, logits[v] = x . (embedding row v), and the panel
// layout of the embedding it runs on. Panels of 16 rows, element-interleaved,
// let a vector kernel advance 16 rows per load while each row keeps its own
// sequential sum; embedding rows for input tokens are read from the same
// panels, so the model holds the matrix once.
#pragma once

#include <cstdint>
#include <vector>

#include "core/config.h"

namespace tarvix {

// A rows x cols float matrix stored as ceil(rows / 16) panels. Element (r, c)
// sits at panel r / 16, offset c * 16 + r % 16:
//   panels: (panel_count, cols, 16); rows past `rows` in the last panel are 0.
// When every element is a bfloat16 value (its low 16 bits clear, as when the
// file stores BF16) the panels keep only the high 16 bits of each element and
// reads widen them back: the same floats in half the memory. Failing that,
// when every element is an IEEE binary16 value (as when the file stores F16)
// the panels keep the halves; widening a half is exact, so reads give the
// same float bits either way.
class PanelMatrix {
 public:
  static constexpr std::uint64_t kPanelRows = 16;

  // How the panels hold each element.
  enum class Format : unsigned char {
    F32,   // the float itself (panels)
    Bf16,  // its high 16 bits (panels_16)
    F16,   // the IEEE binary16 value of the same bits (panels_16)
  };

  // row_major holds at least rows * cols values, element (r, c) at r * cols + c.
  static PanelMatrix create(const float* row_major, std::uint64_t rows, std::uint64_t cols);

  std::uint64_t rows() const { return rows_; }
  std::uint64_t cols() const { return cols_; }
  // rows * cols, the length of the row-major matrix it stands for.
  std::uint64_t size() const { return rows_ * cols_; }
  bool empty() const { return size() == 0; }

  // Element at row-major index i (row i / cols, column i % cols); i < size().
  float operator[](std::uint64_t i) const { return at(i / cols_, i % cols_); }
  float at(std::uint64_t r, std::uint64_t c) const {
    return element((r / kPanelRows) * cols_ * kPanelRows + c * kPanelRows + r % kPanelRows);
  }
  // out[cols] = row r; r < rows().
  void copy_row(std::uint64_t r, float* out) const;

  std::uint64_t panel_count() const { return (rows_ + kPanelRows - 1) / kPanelRows; }
  Format format() const { return format_; }
  // Bytes per element in the panels: 4 for F32, else 2.
  std::uint64_t element_bytes() const { return format_ == Format::F32 ? 4 : 2; }
  const float* panels() const { return data_.data(); }
  const std::uint16_t* panels_16() const { return half_.data(); }

 private:
  // Element at offset i of the panels.
  float element(std::uint64_t i) const;

  Tensor data_;                      // (panel_count, cols, 16), when F32
  std::vector<std::uint16_t> half_;  // (panel_count, cols, 16), when Bf16 or F16
  Format format_ = Format::F32;
  std::uint64_t rows_ = 0;
  std::uint64_t cols_ = 0;
};

// out[v] = x . row v for v < e.rows(), each sum from 0.0 adding x[i] * e(v, i)
// for i in order, every product rounded before it is added.
void logits(const PanelMatrix& e, const float* x, float* out);
// Scalar reference of the same.
void logits_ref(const PanelMatrix& e, const float* x, float* out);

// The same values for the rows of panels first .. first + count only (rows
// 16 * first up to 16 * (first + count), cut at e.rows()); every other entry
// of out is left as it is. first + count <= e.panel_count().
void logits_panels(const PanelMatrix& e, const float* x, std::uint64_t first, std::uint64_t count, float* out);

}  // namespace tarvix
