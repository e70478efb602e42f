// The choice of one greedy decoder step: the index of the greatest logit +
// bias under the IEEE 754 total order (ties to the highest id), where bias is
// the constraint's 0.0 / -1.0e9 list. The full bias list is built only when a
// cheaper check cannot prove the same choice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "infer/constrained.h"

namespace tarvix {

class GreedyChooser {
 public:
  // The id the step chooses. logits[V] may be changed (the bias is added in
  // place when the full list is built); V >= 1. pieces is the table the
  // constraint was built from.
  std::uint32_t choose(float* logits, std::size_t V, const ConstrainedDecoder& constraint,
                       const PieceIndex& pieces);

  // How many choices needed the full bias list (for benchmarks and tests).
  std::uint64_t full_masks() const { return full_masks_; }

 private:
  std::vector<float> bias_;  // V floats once a full list was needed
  std::uint64_t full_masks_ = 0;
};

// argmax_total_order of (values[i] + 0.0f): the choice under an all-zero bias,
// without writing the sums back (the addition turns -0.0 into +0.0).
std::uint32_t argmax_plus_zero(const float* values, std::size_t n);

}  // namespace tarvix
