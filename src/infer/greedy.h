// The choice of one greedy decoder step: the index of the greatest logit +
// bias under the IEEE 754 total order (ties to the highest id), where bias is
// the constraint's 0.0 / -1.0e9 list. The full bias list is built only when a
// cheaper check cannot prove the same choice. Also the guided step's choice
// among the ids the schema guide allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "core/logits.h"
#include "infer/constrained.h"
#include "infer/schema_guide.h"

namespace tarvix {

// A float as an unsigned key that orders like the IEEE 754 total order:
// negative values reversed below positive ones, -0.0 below +0.0, NaNs with the
// sign bit clear above +inf.
inline std::uint32_t total_order_key(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// Index of the greatest value under the IEEE 754 total order (-0.0 below
// +0.0, positive NaN above +inf); ties go to the highest index. n >= 1.
std::uint32_t argmax_total_order(const float* values, std::size_t n);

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

// The guided step's choice: the greatest logit among the ids the guide
// allows, under the same order as the unguided choice (logit + 0.0, total
// order, ties to the highest id); nullopt when the guide allows no id below
// V. allowed is scratch space for the guide's bit set.
std::optional<std::uint32_t> guided_choice(const float* logits, std::size_t V, const SchemaGuide& guide,
                                           std::vector<std::uint64_t>& allowed);

// The same choice from the decoder's final state: the allowed ids are found
// first and only the embedding panels that hold one get their logits
// (written to logits[embedding.rows()]; every other entry is left as it was).
std::optional<std::uint32_t> guided_choice_from_state(const PanelMatrix& embedding, const float* state,
                                                      float* logits, const SchemaGuide& guide,
                                                      std::vector<std::uint64_t>& allowed);

}  // namespace tarvix
