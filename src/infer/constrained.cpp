// Constrained decoding: the JSON follower, the name and parameter tries, and
// the per-step mask. The mask walks a byte trie of all vocabulary pieces
// jointly with the name (or parameter) trie, so its cost follows the trie
// nodes both share rather than the total length of the vocabulary.
#include "infer/constrained.h"

#include "infer/piece_trie.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "infer/unicode.h"

namespace tarvix {

namespace {

constexpr std::string_view kNameTrigger = "\"name\":\"";
constexpr std::string_view kArgumentsTrigger = "\"arguments\":{";
constexpr std::size_t kWindowBytes = 13;  // the longer trigger
static_assert(kArgumentsTrigger.size() == kWindowBytes);

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// ---------------------------------------------------------------------------
// Trie

void Trie::insert(std::string_view word) { nodes_[insert_path(nodes_, word)].terminal = true; }

std::uint32_t Trie::child(std::uint32_t node, std::uint8_t byte) const {
  const auto& children = nodes_[node].children;
  const auto it = children.find(byte);
  return it == children.end() ? kNone : it->second;
}

std::uint32_t Trie::walk(std::string_view bytes) const {
  std::uint32_t node = 0;
  for (const char ch : bytes) {
    node = child(node, static_cast<std::uint8_t>(ch));
    if (node == kNone) return kNone;
  }
  return node;
}

// ---------------------------------------------------------------------------
// JsonTracker

void JsonTracker::advance(std::uint8_t b) {
  if (capture == Capture::ToolName) {
    if (b == '"') {
      tool_name = utf8_lossy(capture_buf);
      capture_buf.clear();
      capture = Capture::None;
    } else {
      capture_buf.push_back(static_cast<char>(b));
    }
    return;
  }
  if (capture == Capture::ArgumentKey) {
    if (b == '"') {
      capture_buf.clear();
      capture = Capture::None;
    } else {
      capture_buf.push_back(static_cast<char>(b));
    }
    return;
  }

  window.push_back(static_cast<char>(b));
  if (window.size() > kWindowBytes) window.erase(0, window.size() - kWindowBytes);

  // Inside a value string only the closing quote matters. The byte that opens
  // the string is handled by the structural branch alone: it must not also
  // be read as the string's closing quote.
  if (in_string) {
    if (string.closes(static_cast<char>(b))) in_string = false;
    return;
  }

  if (b == ']') {
    if (depth > 0) --depth;
    return;
  }
  if (b == '}') {
    if (depth > 0) --depth;
    if (in_arguments && depth < args_depth) in_arguments = false;
    return;
  }
  if (b == '{' || b == '[') ++depth;

  if (!in_arguments && ends_with(window, kNameTrigger)) {
    capture = Capture::ToolName;
    capture_buf.clear();
  } else if (ends_with(window, kArgumentsTrigger)) {
    in_arguments = true;
    args_depth = depth;
  } else if (in_arguments && depth == args_depth &&
             (ends_with(window, "{\"") || ends_with(window, ",\""))) {
    capture = Capture::ArgumentKey;
    capture_buf.clear();
  } else if (b == '"' && window.size() >= 2 && window[window.size() - 2] == ':') {
    in_string = true;
  }
}

// ---------------------------------------------------------------------------
// PieceIndex

// A byte trie of every piece, cut just before its first quote. Each id is
// listed at the node its piece reaches: in list kPlain when the piece has no
// quote (allowed whenever that node is reachable), in list kQuoted when its
// first quote comes right after the node's path (allowed iff the constraint
// trie is terminal there). Edges are never labelled with a quote.
struct PieceIndex::Impl : PieceTrie<2> {
  static constexpr std::size_t kPlain = 0, kQuoted = 1;
  explicit Impl(PieceTrie<2> t) : PieceTrie<2>(std::move(t)) {}
};

std::shared_ptr<const PieceIndex> PieceIndex::create(
    const std::vector<std::pair<std::uint32_t, std::string>>& pieces) {
  auto index = std::make_shared<PieceIndex>();
  std::uint32_t max_id = 0;
  for (const auto& [id, piece] : pieces) max_id = std::max(max_id, id);
  index->piece_table_.assign(static_cast<std::size_t>(max_id) + 1, std::string());
  for (const auto& [id, piece] : pieces) index->piece_table_[id] = piece;

  PieceTrie<2>::Builder build;
  const auto& table = index->piece_table_;
  for (std::size_t id = 0; id < table.size(); ++id) {
    const std::string_view piece = table[id];
    const std::size_t quote = piece.find('"');
    const std::uint32_t node = build.insert(piece.substr(0, quote));
    build.add(node, quote == std::string_view::npos ? Impl::kPlain : Impl::kQuoted,
              static_cast<std::uint32_t>(id));
  }
  index->impl_ = std::make_shared<Impl>(build.finish());
  return index;
}

std::size_t PieceIndex::mask(const Trie& trie, std::uint32_t start, float* out, std::size_t V) const {
  std::fill(out, out + V, kDisallowed);
  if (start >= trie.nodes().size() || !impl_) return 0;
  const Impl& ix = *impl_;
  std::size_t allowed = 0;
  // Ids are ascending within a list, so the first id at or beyond V ends it.
  auto allow = [&](std::uint32_t begin, std::uint32_t end) {
    for (std::uint32_t k = begin; k < end; ++k) {
      const std::uint32_t id = ix.ids[k];
      if (id >= V) break;
      out[id] = 0.0f;
      ++allowed;
    }
  };

  struct Pair {
    std::uint32_t piece_node, trie_node;
  };
  std::vector<Pair> stack;
  stack.reserve(64);
  stack.push_back({0, start});
  while (!stack.empty()) {
    const Pair at = stack.back();
    stack.pop_back();
    const Impl::Node& pn = ix.nodes[at.piece_node];
    const Trie::Node& tn = trie.nodes()[at.trie_node];
    allow(pn.list[Impl::kPlain], pn.list[Impl::kPlain + 1]);
    if (tn.terminal) allow(pn.list[Impl::kQuoted], pn.list[Impl::kQuoted + 1]);
    // Follow the edges both tries share, looking up from the side with fewer.
    const std::size_t piece_children = pn.child_end - pn.child_begin;
    if (tn.children.size() <= piece_children) {
      for (const auto& [byte, next] : tn.children) {
        const std::uint32_t pc = ix.find_child(pn, byte);
        if (pc != Impl::kNoChild) stack.push_back({pc, next});
      }
    } else {
      for (std::uint32_t k = pn.child_begin; k < pn.child_end; ++k) {
        const auto it = tn.children.find(ix.child_bytes[k]);
        if (it != tn.children.end()) stack.push_back({ix.child_nodes[k], it->second});
      }
    }
  }
  return allowed;
}

// ---------------------------------------------------------------------------
// ConstrainedDecoder

ConstrainedDecoder ConstrainedDecoder::create(
    const std::vector<Tool>& tools,
    const std::vector<std::pair<std::uint32_t, std::string>>& pieces) {
  return create(tools, PieceIndex::create(pieces));
}

ConstrainedDecoder ConstrainedDecoder::create(const std::vector<Tool>& tools,
                                              std::shared_ptr<const PieceIndex> pieces) {
  ConstrainedDecoder dec;
  for (const Tool& tool : tools) {
    dec.name_trie_.insert(tool.snake_name);
    Trie params;
    for (const std::string& p : tool.params) params.insert(p);
    // A later tool with the same snake name replaces the earlier parameters.
    dec.param_tries_.insert_or_assign(tool.snake_name, std::move(params));
  }
  dec.pieces_ = pieces ? std::move(pieces) : PieceIndex::create({});
  dec.tracker_.window.reserve(kWindowBytes + 1);
  return dec;
}

std::vector<float> ConstrainedDecoder::bias(std::size_t V) const {
  std::vector<float> out(V);
  fill_bias(out.data(), V);
  return out;
}

void ConstrainedDecoder::fill_bias(float* out, std::size_t V) const {
  const Trie* trie = nullptr;
  if (tracker_.capture == Capture::ToolName) {
    trie = &name_trie_;
  } else if (tracker_.capture == Capture::ArgumentKey) {
    const auto it = param_tries_.find(tracker_.tool_name);
    if (it != param_tries_.end()) trie = &it->second;
  }
  const std::uint32_t start = trie ? trie->walk(tracker_.capture_buf) : Trie::kNone;
  // No constraint this step: nothing captured, an unknown tool, a prefix
  // that has left the trie, or a mask that would allow nothing.
  if (start == Trie::kNone || !pieces_ || pieces_->mask(*trie, start, out, V) == 0) {
    std::fill(out, out + V, 0.0f);
  }
}

void ConstrainedDecoder::advance_token(std::uint32_t id) {
  if (!pieces_) return;
  const auto& table = pieces_->piece_table();
  if (id >= table.size()) return;
  for (const char ch : table[id]) tracker_.advance(static_cast<std::uint8_t>(ch));
}

}  // namespace tarvix
