// Greedy choice with a shortcut past the constraint mask. Adding a bias of
// -1.0e9 never raises a value under the total order (NaN and infinities stay
// as they are, finite values only fall or stay), so when the choice under an
// all-zero bias is itself allowed it is also the choice under the real bias:
// allowed ids keep their values and no forbidden id can climb past it.
#include "infer/greedy.h"

#include <algorithm>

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

// The one argmax loop: the index of the greatest key(v[i]), ties to the
// highest index. Every key is at least 0, so index 0 stands until beaten.
template <typename Key>
std::uint32_t argmax_by_key(const float* v, std::size_t n, Key key_of) {
  std::uint32_t best = 0;
  std::uint32_t best_key = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t key = key_of(v[i]);
    if (key >= best_key) {
      best_key = key;
      best = static_cast<std::uint32_t>(i);
    }
  }
  return best;
}

}  // namespace

std::uint32_t argmax_total_order(const float* v, std::size_t n) {
  return argmax_by_key(v, n, [](float x) { return total_order_key(x); });
}

std::uint32_t argmax_plus_zero(const float* v, std::size_t n) {
  return argmax_by_key(v, n, [](float x) { return total_order_key(x + 0.0f); });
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

// When the unguided choice is itself allowed it is also the guided one, so
// the full allowed set is built only when it is not.
namespace {

// The greatest logit + 0.0 among the ids set in allowed below V (total order,
// ties to the highest id); nullopt when there is none.
std::optional<std::uint32_t> best_allowed(const float* logits, std::size_t V,
                                          const std::vector<std::uint64_t>& allowed) {
  std::optional<std::uint32_t> best;
  std::uint32_t best_key = 0;
  const std::size_t n = std::min(V, allowed.size() * 64);
  for (std::size_t w = 0; w * 64 < n; ++w) {
    for (std::uint64_t bits = allowed[w]; bits != 0; bits &= bits - 1) {
      const std::size_t i = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
      if (i >= n) break;
      const std::uint32_t key = total_order_key(logits[i] + 0.0f);
      if (!best || key >= best_key) {
        best_key = key;
        best = static_cast<std::uint32_t>(i);
      }
    }
  }
  return best;
}

}  // namespace

std::optional<std::uint32_t> guided_choice(const float* logits, std::size_t V, const SchemaGuide& guide,
                                           std::vector<std::uint64_t>& allowed) {
  const std::uint32_t unmasked = argmax_plus_zero(logits, V);
  if (guide.allows(unmasked)) return unmasked;
  guide.allowed(allowed);
  return best_allowed(logits, V, allowed);
}

std::optional<std::uint32_t> guided_choice_from_state(const PanelMatrix& embedding, const float* state,
                                                      float* logits, const SchemaGuide& guide,
                                                      std::vector<std::uint64_t>& allowed) {
  guide.allowed(allowed);
  // A panel of 16 rows is a 16-bit field of the bit set: word w holds panels
  // 4w .. 4w + 3. Each run of panels holding an allowed id is one pass.
  static_assert(PanelMatrix::kPanelRows == 16, "panels are 16-bit fields of the allowed words");
  const std::uint64_t panels = embedding.panel_count();
  auto holds = [&](std::uint64_t p) {
    return p / 4 < allowed.size() && ((allowed[p / 4] >> (16 * (p % 4))) & 0xFFFFu) != 0;
  };
  for (std::uint64_t p = 0; p < panels;) {
    if (!holds(p)) {
      ++p;
      continue;
    }
    std::uint64_t end = p + 1;
    while (end < panels && holds(end)) ++end;
    logits_panels(embedding, state, p, end - p, logits);
    p = end;
  }
  return best_allowed(logits, embedding.rows(), allowed);
}

}  // namespace tarvix
