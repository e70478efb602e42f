// libFuzzer entry for the vocabulary reader and both encoders: the bytes up
// to the first NUL are the vocabulary, the rest is the text to encode. Each
// input is encoded in both modes (the vocabulary as given, and with tabs
// removed or one scored line added) and, for short texts, compared with a
// direct transcription of the rules: greedy longest match over valid UTF-8
// candidates, and merging by rescanning every adjacent pair after each merge.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "infer/tokenizer.h"
#include "infer/unicode.h"

namespace {

using tarvix::kUnknownId;
using tarvix::Tokenizer;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool is_boundary(const std::string& s, std::size_t pos) {
  // A character starts at pos when the decoding walk from 0 lands there.
  std::size_t p = 0;
  while (p < pos) p += tarvix::decode_utf8(s, p).len;
  return p == pos;
}

std::uint32_t byte_id(const Tokenizer& tok, unsigned char b) {
  std::uint32_t id = kUnknownId;
  tok.find(Tokenizer::byte_token(b), &id);
  return id;
}

std::vector<std::uint32_t> greedy_reference(const Tokenizer& tok, const std::string& s) {
  std::vector<std::uint32_t> ids;
  std::size_t pos = 0;
  while (pos < s.size()) {
    bool matched = false;
    if (is_boundary(s, pos)) {
      std::size_t end = std::min(s.size(), pos + tok.max_token_len());
      for (; end > pos; --end) {
        if (!is_boundary(s, end)) continue;
        const std::string cand = s.substr(pos, end - pos);
        std::uint32_t id;
        if (tarvix::is_valid_utf8(cand) && tok.find(cand, &id)) {
          ids.push_back(id);
          pos = end;
          matched = true;
          break;
        }
      }
    }
    if (!matched) {
      ids.push_back(byte_id(tok, static_cast<unsigned char>(s[pos])));
      ++pos;
    }
  }
  return ids;
}

std::vector<std::uint32_t> scored_reference(const Tokenizer& tok, const std::string& s) {
  struct Piece {
    std::string text;
    std::uint32_t id;
  };
  std::vector<Piece> pieces;
  for (std::size_t pos = 0; pos < s.size();) {
    const tarvix::Utf8Char c = tarvix::decode_utf8(s, pos);
    const std::string one = s.substr(pos, c.len);
    std::uint32_t id;
    if (!(c.cp == 0xFFFD && c.len == 1) && tok.find(one, &id)) {
      pieces.push_back({one, id});
    } else {
      for (const char b : one) {
        pieces.push_back({Tokenizer::byte_token(static_cast<unsigned char>(b)),
                          byte_id(tok, static_cast<unsigned char>(b))});
      }
    }
    pos += c.len;
  }
  while (pieces.size() >= 2) {
    float best = -std::numeric_limits<float>::infinity();
    std::size_t best_i = pieces.size();
    std::uint32_t best_id = 0;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      std::uint32_t id;
      if (!tok.find(pieces[i].text + pieces[i + 1].text, &id)) continue;
      if (tok.scores()[id] > best) {
        best = tok.scores()[id];
        best_i = i;
        best_id = id;
      }
    }
    if (best_i == pieces.size()) break;
    pieces[best_i].text += pieces[best_i + 1].text;
    pieces[best_i].id = best_id;
    pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(best_i) + 1);
  }
  std::vector<std::uint32_t> ids;
  for (const Piece& p : pieces) ids.push_back(p.id);
  return ids;
}

void exercise(const Tokenizer& tok, std::string_view text, bool valid_utf8) {
  const std::vector<std::uint32_t> ids = tok.encode(text);
  for (const std::uint32_t id : ids) {
    check(id < tok.vocab_size() || id == kUnknownId);
    (void)tok.token_piece(id);
  }
  const std::string norm = Tokenizer::normalize(text);
  check(ids.empty() == norm.empty());
  if (norm.size() <= 256) {
    check(ids == (tok.scored() ? scored_reference(tok, norm) : greedy_reference(tok, norm)));
  }
  const std::string decoded = tok.decode(ids);
  if (valid_utf8) check(tarvix::is_valid_utf8(decoded));
  (void)tok.decode({0, 1, 2, 3, 0xFFFFFFFFu, static_cast<std::uint32_t>(tok.vocab_size())});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(bytes), size);
  const std::size_t split = all.find('\0');
  const std::string_view vocab = all.substr(0, split);
  const std::string_view text =
      split == std::string_view::npos ? std::string_view() : all.substr(split + 1);
  const bool valid = tarvix::is_valid_utf8(vocab) && tarvix::is_valid_utf8(text);

  const Tokenizer tok = Tokenizer::from_vocab_text(vocab);
  exercise(tok, text, valid);

  // The same lines in the other mode.
  std::string other(vocab);
  if (tok.scored()) {
    other.erase(std::remove(other.begin(), other.end(), '\t'), other.end());
  } else {
    other += "\n\t1";
  }
  const Tokenizer tok2 = Tokenizer::from_vocab_text(other);
  check(tok2.scored() != tok.scored() || other.empty());
  exercise(tok2, text, valid);
  return 0;
}
