// Building the panel layout of the embedding, the scalar logits reference and
// the dispatch to the vector kernel of the kernel table.
#include "core/logits.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <optional>

#include "core/kernels.h"
#include "core/logits_kernels.h"
#include "core/numbers.h"
#include "core/parallel.h"

namespace tarvix {

namespace {

std::uint32_t bits_of(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

float float_of(std::uint32_t bits) {
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// IEEE binary16 -> float bits, exact, as F16C's vcvtph2ps widens: a NaN comes
// back quiet (float bit 22 set) with its payload moved up by 13 bits.
// Half bits: s(15) e(14..10) m(9..0).
std::uint32_t half_to_float_bits(std::uint16_t h) {
  const std::uint32_t s = static_cast<std::uint32_t>(h >> 15) << 31;
  const std::uint32_t e = (h >> 10) & 0x1Fu;
  std::uint32_t m = h & 0x3FFu;
  if (e == 31) return s | 0x7F800000u | (m << 13) | (m != 0 ? 0x400000u : 0u);
  if (e != 0) return s | ((e + 112) << 23) | (m << 13);
  if (m == 0) return s;
  // Subnormal m * 2^-24: shift the leading one up to the implicit bit 10.
  std::uint32_t exp = 113;  // the biased float exponent of 2^-14
  while ((m & 0x400u) == 0) {
    m <<= 1;
    --exp;
  }
  return s | (exp << 23) | ((m & 0x3FFu) << 13);
}

// The half whose widening gives exactly `bits`, if there is one.
std::optional<std::uint16_t> exact_half(std::uint32_t bits) {
  const std::uint32_t s = (bits >> 16) & 0x8000u;
  const std::uint32_t exp = (bits >> 23) & 0xFFu;
  const std::uint32_t m = bits & 0x7FFFFFu;
  std::uint32_t h;
  if (exp == 0xFF) {
    h = s | 0x7C00u | (m >> 13);
  } else if (exp == 0 && m == 0) {
    h = s;
  } else if (exp >= 113 && exp <= 142) {  // normal halves, 2^-14 .. 2^15
    h = s | ((exp - 112) << 10) | (m >> 13);
  } else if (exp >= 103 && exp < 113) {  // subnormal halves, 2^-24 .. 2^-15
    h = s | ((0x800000u | m) >> (126 - exp));
  } else {
    return std::nullopt;
  }
  // Dropped mantissa bits, or a signalling NaN (widened quiet), fail here.
  if (half_to_float_bits(static_cast<std::uint16_t>(h)) != bits) return std::nullopt;
  return static_cast<std::uint16_t>(h);
}

}  // namespace

PanelMatrix PanelMatrix::create(const float* row_major, std::uint64_t rows, std::uint64_t cols) {
  PanelMatrix m;
  m.rows_ = rows;
  m.cols_ = cols;
  const std::uint64_t n = size_product(rows, cols);
  // bfloat16 first: both take 16 bits, and its widening is a shift.
  bool bf16 = n > 0;
  for (std::uint64_t i = 0; i < n && bf16; ++i) bf16 = (bits_of(row_major[i]) & 0xFFFFu) == 0;
  bool f16 = n > 0 && !bf16;
  for (std::uint64_t i = 0; i < n && f16; ++i) f16 = exact_half(bits_of(row_major[i])).has_value();
  m.format_ = bf16 ? Format::Bf16 : f16 ? Format::F16 : Format::F32;
  const std::uint64_t size = size_product(size_product(m.panel_count(), cols), kPanelRows);
  if (m.format_ == Format::F32) {
    m.data_.assign(size, 0.0f);
  } else {
    m.half_.assign(size, 0);
  }
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::uint64_t start = (r / kPanelRows) * cols * kPanelRows + r % kPanelRows;
    const float* src = row_major + r * cols;
    for (std::uint64_t c = 0; c < cols; ++c) {
      const std::uint64_t at = start + c * kPanelRows;
      switch (m.format_) {
        case Format::F32:
          m.data_[at] = src[c];
          break;
        case Format::Bf16:
          m.half_[at] = static_cast<std::uint16_t>(bits_of(src[c]) >> 16);
          break;
        case Format::F16:
          m.half_[at] = *exact_half(bits_of(src[c]));
          break;
      }
    }
  }
  return m;
}

float PanelMatrix::element(std::uint64_t i) const {
  switch (format_) {
    case Format::Bf16:
      return float_of(static_cast<std::uint32_t>(half_[i]) << 16);
    case Format::F16:
      return float_of(half_to_float_bits(half_[i]));
    default:
      return data_[i];
  }
}

void PanelMatrix::copy_row(std::uint64_t r, float* out) const {
  const std::uint64_t start = (r / kPanelRows) * cols_ * kPanelRows + r % kPanelRows;
  for (std::uint64_t c = 0; c < cols_; ++c) out[c] = element(start + c * kPanelRows);
}

namespace {

// out[v] = sum_i x[i] * e(v, i), from 0.0, i ascending, for v in [begin, end).
void logits_rows_ref(const PanelMatrix& e, const float* x, std::uint64_t begin, std::uint64_t end, float* out) {
  const std::uint64_t cols = e.cols();
  for (std::uint64_t v = begin; v < end; ++v) {
    float dot = 0.0f;
    for (std::uint64_t i = 0; i < cols; ++i) dot = dot + x[i] * e.at(v, i);
    out[v] = dot;
  }
}

// logits_panels() for one run, on the calling thread.
void logits_run(const PanelMatrix& e, const float* x, std::uint64_t first, std::uint64_t count, float* out) {
  constexpr std::uint64_t kRows = PanelMatrix::kPanelRows;
  const std::uint64_t row0 = first * kRows;
  const std::uint64_t rows = std::min(e.rows(), (first + count) * kRows) - std::min(e.rows(), row0);
  if (rows == 0) return;
  if (const auto kernel = kernels().logits) {
    // A run of whole panels is a panel matrix of its own.
    using Format = PanelMatrix::Format;
    const std::uint64_t offset = row0 * e.cols();
    const PanelView view{e.format() == Format::F32 ? e.panels() + offset : nullptr,
                         e.format() == Format::Bf16 ? e.panels_16() + offset : nullptr,
                         e.format() == Format::F16 ? e.panels_16() + offset : nullptr, rows, e.cols()};
    kernel(view, x, out + row0);
    return;
  }
  logits_rows_ref(e, x, row0, row0 + rows, out);
}

}  // namespace

void logits_ref(const PanelMatrix& e, const float* x, float* out) { logits_rows_ref(e, x, 0, e.rows(), out); }

void logits_panels(const PanelMatrix& e, const float* x, std::uint64_t first, std::uint64_t count, float* out) {
  assert(first + count <= e.panel_count());
  // Rows are independent: a run big enough to share goes out in ranges of
  // panels to the threads of the caller's budget.
  const std::uint64_t panel_macs = std::max<std::uint64_t>(PanelMatrix::kPanelRows * e.cols(), 1);
  parallel_for(count, (kShareMacs + panel_macs - 1) / panel_macs, [&](std::uint64_t begin, std::uint64_t end, unsigned) {
    logits_run(e, x, first + begin, end - begin, out);
  });
}

void logits(const PanelMatrix& e, const float* x, float* out) { logits_panels(e, x, 0, e.panel_count(), out); }

}  // namespace tarvix
