// Vocabulary text reader and the two encoders. Greedy mode walks a byte trie
// for the longest match; scored mode merges adjacent pieces through a
// priority queue, giving the same merge order as rescanning every pair after
// each merge (highest score, leftmost on ties) in O(n log n).
#include "infer/tokenizer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/numbers.h"
#include "infer/unicode.h"

namespace tarvix {

namespace {

constexpr std::string_view kMarker = "\xE2\x96\x81";  // U+2581

// A byte that decode_utf8 could not place in a valid sequence.
bool is_invalid(const Utf8Char& c) { return c.cp == 0xFFFD && c.len == 1; }

}  // namespace

std::string Tokenizer::byte_token(unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "<0x";
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0F]);
  out.push_back('>');
  return out;
}

Tokenizer Tokenizer::from_vocab_text(std::string_view text) {
  Tokenizer tok;
  bool any_tab = false;
  std::size_t pos = 0;
  // Ids are 32-bit and kNoToken stays free; a text with more lines than
  // that (over 4 GiB of newlines) keeps the first ones.
  while (pos < text.size() && tok.id_to_token_.size() < kNoToken) {
    std::string_view line;
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      line = text.substr(pos);  // final line without newline, "\r" kept
      pos = text.size();
    } else {
      line = text.substr(pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = nl + 1;
    }

    std::string_view token = line;
    float score = 0.0f;
    const std::size_t tab = line.find('\t');
    if (tab != std::string_view::npos) {
      any_tab = true;
      token = line.substr(0, tab);
      score = parse_f32(trim_white_space(line.substr(tab + 1))).value_or(0.0f);
    }

    const auto id = static_cast<std::uint32_t>(tok.id_to_token_.size());
    tok.id_to_token_.emplace_back(token);
    tok.scores_.push_back(score);
    tok.token_to_id_[std::string(token)] = id;  // a later line replaces an earlier one
    tok.max_token_len_ = std::max(tok.max_token_len_, token.size());
  }
  if (!any_tab) tok.scores_.clear();

  for (int b = 0; b < 256; ++b) {
    std::uint32_t id = kUnknownId;
    tok.find(byte_token(static_cast<unsigned char>(b)), &id);
    tok.byte_ids_[b] = id;
  }
  if (!tok.scored()) tok.build_trie();
  return tok;
}

bool Tokenizer::find(const std::string& text, std::uint32_t* id) const {
  const auto it = token_to_id_.find(text);
  if (it == token_to_id_.end()) return false;
  *id = it->second;
  return true;
}

void Tokenizer::build_trie() {
  // Inserting the texts in byte order means that at every node the child
  // shared with the previous text, if any, is the last one added, and that
  // children come out sorted by label.
  std::vector<const std::pair<const std::string, std::uint32_t>*> entries;
  entries.reserve(token_to_id_.size());
  for (const auto& e : token_to_id_) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });

  std::vector<std::vector<std::pair<unsigned char, std::uint32_t>>> children(1);
  std::vector<std::uint32_t> node_id(1, kNoToken);
  for (const auto* e : entries) {
    const std::string& text = e->first;
    if (text.empty()) continue;  // a candidate always covers at least one byte
    if (children.size() + text.size() >= kNoToken) break;
    std::uint32_t node = 0;
    for (const char ch : text) {
      const auto byte = static_cast<unsigned char>(ch);
      auto& kids = children[node];
      if (!kids.empty() && kids.back().first == byte) {
        node = kids.back().second;
      } else {
        const auto child = static_cast<std::uint32_t>(children.size());
        kids.emplace_back(byte, child);
        children.emplace_back();
        node_id.push_back(kNoToken);
        node = child;
      }
    }
    node_id[node] = e->second;
  }

  trie_nodes_.assign(children.size(), TrieNode{});
  edge_label_.clear();
  edge_target_.clear();
  for (std::size_t n = 0; n < children.size(); ++n) {
    trie_nodes_[n].first_edge = static_cast<std::uint32_t>(edge_label_.size());
    trie_nodes_[n].n_edges = static_cast<std::uint32_t>(children[n].size());
    trie_nodes_[n].id = node_id[n];
    for (const auto& [label, target] : children[n]) {
      edge_label_.push_back(label);
      edge_target_.push_back(target);
    }
  }
  root_child_.fill(0);
  for (const auto& [label, target] : children[0]) root_child_[label] = target;
}

// Child of `node` along `byte`, or 0 (the root is never a child).
std::uint32_t Tokenizer::trie_child(std::uint32_t node, unsigned char byte) const {
  if (node == 0) return root_child_[byte];
  const TrieNode& t = trie_nodes_[node];
  const unsigned char* first = edge_label_.data() + t.first_edge;
  const unsigned char* last = first + t.n_edges;
  const unsigned char* it = std::lower_bound(first, last, byte);
  if (it == last || *it != byte) return 0;
  return edge_target_[static_cast<std::size_t>(it - edge_label_.data())];
}

std::string Tokenizer::normalize(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  std::string out;
  if (trimmed.empty()) return out;
  out.reserve(trimmed.size() + kMarker.size());
  out.append(kMarker);
  bool prev_space = false;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const Utf8Char c = decode_utf8(trimmed, pos);
    if (is_white_space(c.cp)) {
      if (!prev_space) out.append(kMarker);
      prev_space = true;
    } else {
      out.append(trimmed.substr(pos, c.len));  // an invalid byte is kept as is
      prev_space = false;
    }
    pos += c.len;
  }
  return out;
}

std::vector<std::uint32_t> Tokenizer::encode(std::string_view text) const {
  return encode_normalized(normalize(text));
}

std::vector<std::uint32_t> Tokenizer::encode_normalized(std::string_view text) const {
  std::vector<std::uint32_t> ids;
  const std::string_view norm = text;
  if (norm.empty()) return ids;
  if (scored()) {
    // Piece stamps reach twice the text length.
    if (norm.size() < 0x7FFFFFFFu) {
      encode_scored<std::uint32_t>(norm, ids);
    } else {
      encode_scored<std::size_t>(norm, ids);
    }
  } else {
    encode_greedy(norm, ids);
  }
  return ids;
}

// Longest match at each position among candidates that end at a character
// boundary and are valid UTF-8, else one byte token (or 3) for one byte.
// Character boundaries and validity come from one decoding walk: a text
// between two boundaries is valid exactly when none of its characters is an
// invalid byte, and a candidate starting inside a character is never valid.
void Tokenizer::encode_greedy(std::string_view text, std::vector<std::uint32_t>& ids) const {
  const std::size_t n = text.size();
  std::vector<unsigned char> boundary(n + 1, 0);  // (n + 1) a character starts here, or n
  std::vector<unsigned char> invalid(n, 0);       // (n) an invalid byte is here
  for (std::size_t pos = 0; pos < n;) {
    const Utf8Char c = decode_utf8(text, pos);
    boundary[pos] = 1;
    invalid[pos] = is_invalid(c) ? 1 : 0;
    pos += c.len;
  }
  boundary[n] = 1;

  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  ids.reserve(n / 2);
  std::size_t pos = 0;
  while (pos < n) {
    std::size_t best_end = pos;
    std::uint32_t best_id = kNoToken;
    if (boundary[pos] && !trie_nodes_.empty()) {
      std::uint32_t node = 0;
      for (std::size_t k = pos; k < n && !invalid[k]; ++k) {
        node = trie_child(node, s[k]);
        if (node == 0) break;
        const std::uint32_t id = trie_nodes_[node].id;
        if (id != kNoToken && boundary[k + 1]) {
          best_end = k + 1;
          best_id = id;
        }
      }
    }
    if (best_id != kNoToken) {
      ids.push_back(best_id);
      pos = best_end;
    } else {
      ids.push_back(byte_ids_[s[pos]]);
      ++pos;
    }
  }
}

// Pieces form a doubly linked list in text order. The heap holds one entry
// per adjacent pair whose concatenation is a token with an orderable score
// (not NaN, above -inf); it pops the highest score, then the leftmost pair,
// which is the pair a full left-to-right rescan would pick.
//
// Every piece carries a stamp that no other piece state ever reuses: its
// initial index, or a fresh value after each merge into it. An entry names
// its left piece and the stamp of its right piece, and is current exactly
// when the left piece's next neighbour still has that stamp. The left piece
// itself only changes by absorbing its next neighbour, which moves its next
// link to a different stamp, so one check covers both sides; a dead piece
// has no next neighbour.
template <typename Index>
void Tokenizer::encode_scored(std::string_view text, std::vector<std::uint32_t>& ids) const {
  constexpr Index kNone = static_cast<Index>(-1);
  struct Piece {
    std::string text;
    std::uint32_t id;
    Index stamp;
    Index prev;  // kNone at the first piece
    Index next;  // kNone at the last piece and at a dead piece
  };

  std::vector<Piece> pieces;
  pieces.reserve(text.size());
  std::string scratch;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_utf8(text, pos);
    std::uint32_t id = kNoToken;
    scratch.assign(text, pos, c.len);
    if (!is_invalid(c) && find(scratch, &id)) {
      pieces.push_back(Piece{scratch, id, 0, kNone, kNone});
    } else {
      for (std::size_t i = 0; i < c.len; ++i) {
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        pieces.push_back(Piece{byte_token(byte), byte_ids_[byte], 0, kNone, kNone});
      }
    }
    pos += c.len;
  }
  // At most one piece per byte and one merge per piece, so stamps stay
  // below 2 * text.size(), which the caller keeps within Index.
  const auto n = static_cast<Index>(pieces.size());
  for (Index i = 0; i < n; ++i) {
    pieces[i].stamp = i;
    pieces[i].prev = i == 0 ? kNone : i - 1;
    pieces[i].next = i + 1 == n ? kNone : i + 1;
  }
  Index next_stamp = n;

  struct Candidate {
    // Score mapped to an unsigned key with the same order (-0.0 counted as
    // +0.0, since they compare equal).
    std::uint32_t score_key;
    std::uint32_t id;
    Index left;  // pieces never reorder, so the index is also text order
    Index right_stamp;
  };
  // "Pops after": smaller score, or equal score further right.
  const auto after = [](const Candidate& a, const Candidate& b) {
    return a.score_key != b.score_key ? a.score_key < b.score_key : a.left > b.left;
  };
  std::vector<Candidate> heap;
  heap.reserve(pieces.size());

  const auto candidate = [&](Index left, Candidate* out) {
    const Piece& l = pieces[left];
    const Piece& r = pieces[l.next];
    if (l.text.size() + r.text.size() > max_token_len_) return false;
    scratch.assign(l.text);
    scratch.append(r.text);
    std::uint32_t id;
    if (!find(scratch, &id)) return false;
    float score = scores_[id];
    // NaN and -inf never beat the starting best of -inf.
    if (!(score > -std::numeric_limits<float>::infinity())) return false;
    if (score == 0.0f) score = 0.0f;
    std::uint32_t bits;
    std::memcpy(&bits, &score, sizeof bits);
    const std::uint32_t key = (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
    *out = Candidate{key, id, left, r.stamp};
    return true;
  };
  const auto push_pair = [&](Index left) {
    Candidate c;
    if (left == kNone || pieces[left].next == kNone || !candidate(left, &c)) return;
    heap.push_back(c);
    std::push_heap(heap.begin(), heap.end(), after);
  };

  for (Index i = 0; i + 1 < n; ++i) {
    Candidate c;
    if (candidate(i, &c)) heap.push_back(c);
  }
  std::make_heap(heap.begin(), heap.end(), after);

  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), after);
    const Candidate c = heap.back();
    heap.pop_back();
    Piece& l = pieces[c.left];
    if (l.next == kNone || pieces[l.next].stamp != c.right_stamp) continue;
    Piece& r = pieces[l.next];
    l.text.append(r.text);
    l.id = c.id;
    l.stamp = next_stamp++;
    l.next = r.next;
    if (r.next != kNone) pieces[r.next].prev = c.left;
    r.prev = kNone;
    r.next = kNone;
    push_pair(l.prev);
    push_pair(c.left);
  }

  for (Index i = n == 0 ? kNone : 0; i != kNone; i = pieces[i].next) {
    ids.push_back(pieces[i].id);
  }
}

std::string Tokenizer::token_piece(std::uint32_t id) const {
  std::string out;
  if (id >= id_to_token_.size()) return out;
  const std::string& text = id_to_token_[id];
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    if (text.compare(pos, kMarker.size(), kMarker) == 0) {
      out.push_back(' ');
      pos += kMarker.size();
    } else {
      out.push_back(text[pos]);
      ++pos;
    }
  }
  return out;
}

std::string Tokenizer::decode(const std::vector<std::uint32_t>& ids) const {
  std::string out;
  for (const std::uint32_t id : ids) {
    if (id < id_to_token_.size()) out += token_piece(id);
  }
  return std::string(trim_leading_white_space(out));
}

}  // namespace tarvix
