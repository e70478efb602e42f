// Greedy choice with a shortcut past the constraint mask. Adding a bias of
// -1.0e9 never raises a value under the total order (NaN and infinities stay
// as they are, finite values only fall or stay), so when the choice under an
// all-zero bias is itself allowed it is also the choice under the real bias:
// allowed ids keep their values and no forbidden id can climb past it.
#include "infer/greedy.h"

#include <cstring>

#include "infer/engine.h"

namespace tarvix {

namespace {

// Whether the constraint's mask would hold 0.0 for a piece, walking from
// `start` of `trie`: bytes before the first quote must follow the trie, and a
// quote is allowed only at the end of a complete name.
bool piece_follows(const Trie& trie, std::uint32_t start, const std::string& piece) {
  std::uint32_t node = start;
  for (const char ch : piece) {
    const auto b = static_cast<std::uint8_t>(ch);
    if (b == '"') return trie.terminal(node);
    node = trie.child(node, b);
    if (node == Trie::kNone) return false;
  }
  return true;
}

}  // namespace

std::uint32_t argmax_plus_zero(const float* v, std::size_t n) {
  std::uint32_t best = 0;
  std::uint32_t best_key = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t key = total_order_key(v[i] + 0.0f);
    if (key >= best_key) {
      best_key = key;
      best = static_cast<std::uint32_t>(i);
    }
  }
  return best;
}

std::uint32_t GreedyChooser::choose(float* logits, std::size_t V, const ConstrainedDecoder& constraint,
                                    const PieceIndex& pieces) {
  const std::uint32_t unmasked = argmax_plus_zero(logits, V);
  if (!constraint.capturing()) return unmasked;
  // Tool-name captures walk the name trie; argument keys use per-tool tries
  // the decoder keeps to itself, so those always take the full list.
  const JsonTracker& tracker = constraint.tracker();
  const auto& table = pieces.piece_table();
  if (tracker.capture == Capture::ToolName && unmasked < table.size()) {
    const Trie& trie = constraint.name_trie();
    const std::uint32_t start = trie.walk(tracker.capture_buf);
    // An allowed id makes the mask non-empty, so the bias is the real mask.
    if (start != Trie::kNone && piece_follows(trie, start, table[unmasked])) return unmasked;
  }
  ++full_masks_;
  bias_.resize(V);
  constraint.fill_bias(bias_.data(), V);
  for (std::size_t i = 0; i < V; ++i) logits[i] = logits[i] + bias_[i];
  return argmax_total_order(logits, V);
}

}  // namespace tarvix
