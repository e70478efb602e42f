// Tokenizer tests: vocabulary text reading, normalisation, both encoding
// modes on small fixtures, pieces and decode, and random comparisons of the
// fast encoders against direct, slow implementations of the same procedures.
#include "infer/tokenizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "infer/unicode.h"

namespace tarvix {
namespace {

using Ids = std::vector<std::uint32_t>;

// Adjacent literals splice the marker into token texts, so M "ab" is one five-byte string. The
// three bytes of the marker count toward max_token_len.
#define M "\xE2\x96\x81"  // U+2581 word-boundary marker

// ---------------------------------------------------------------------------
// Slow references, written straight from the procedures they check.

// Greedy: try the longest candidate ending at a character boundary first,
// shrinking one character at a time; byte fallback for one byte otherwise.
// Valid for valid UTF-8 input, where a boundary is any non-continuation byte.
Ids naive_greedy(const Tokenizer& tok, std::string_view input) {
  // Both references work on normalize's output, so they see the same marker-prefixed text that
  // encode sees.
  Ids ids;
  const std::string text = Tokenizer::normalize(input);
  const std::size_t n = text.size();
  // The end of the text counts as a boundary, so a candidate may run to the last byte. A byte of
  // the form 10xxxxxx is a continuation and cannot end a candidate.
  const auto is_boundary = [&](std::size_t i) {
    return i == n || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  };
  std::size_t pos = 0;
  while (pos < n) {
    // The first candidate is capped at max_token_len bytes and then pulled back to a boundary.
    // With a cap of 5 and a three-byte character straddling byte 5, it stops before that
    // character.
    std::size_t end = std::min(n, pos + tok.max_token_len());
    while (end > pos && !is_boundary(end)) --end;
    bool matched = false;
    while (end > pos) {
      const std::string cand = text.substr(pos, end - pos);
      std::uint32_t id;
      // Candidates that are not valid UTF-8 are skipped even if the vocabulary lists them, such as
      // the lone tail bytes of 日 in the fixtures.
      if (is_valid_utf8(cand) && tok.find(cand, &id)) {
        ids.push_back(id);
        pos = end;
        matched = true;
        break;
      }
      // Shrinking one byte and then back to the previous boundary removes one whole character per
      // try.
      --end;
      while (end > pos && !is_boundary(end)) --end;
    }
    if (matched) continue;
    // id starts at kUnknownId so that a missing byte token yields 3, as the fixtures expect. Only
    // one byte is consumed, so é with no byte tokens gives two ids after the marker.
    std::uint32_t id = kUnknownId;
    tok.find(Tokenizer::byte_token(static_cast<unsigned char>(text[pos])), &id);
    ids.push_back(id);
    ++pos;
  }
  return ids;
}

// Scored: rescan every adjacent pair after each merge, keep the strictly
// best score starting from -inf, merge it, repeat.
Ids naive_scored(const Tokenizer& tok, std::string_view input) {
  // Pieces keep their text because merges are looked up by concatenated text. This is how a
  // missing byte token can still merge, as in the "still merges by its text" fixture.
  struct Piece {
    std::string text;
    std::uint32_t id;
  };
  std::vector<Piece> pieces;
  const std::string text = Tokenizer::normalize(input);
  // The initial split gives one piece per character when the whole character is a token. Otherwise
  // it gives one byte-token piece per byte, keeping the byte token's text even when its id is
  // unknown.
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_utf8(text, pos);
    const std::string ch = text.substr(pos, c.len);
    std::uint32_t id;
    if (tok.find(ch, &id)) {
      pieces.push_back({ch, id});
    } else {
      for (const char b : ch) {
        const std::string bt = Tokenizer::byte_token(static_cast<unsigned char>(b));
        std::uint32_t bid = kUnknownId;
        tok.find(bt, &bid);
        pieces.push_back({bt, bid});
      }
    }
    pos += c.len;
  }
  while (pieces.size() >= 2) {
    // Starting at -inf and replacing only on a strictly greater score has three effects. Pairs
    // scored -inf or NaN are never picked, since NaN fails every comparison. Among equal scores
    // the leftmost pair wins. -0 and +0 tie.
    float best = -std::numeric_limits<float>::infinity();
    std::size_t best_i = 0;
    std::uint32_t best_id = 0;
    bool found = false;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      std::uint32_t id;
      if (!tok.find(pieces[i].text + pieces[i + 1].text, &id)) continue;
      const float score = tok.scores()[id];
      if (score > best) {
        best = score;
        best_i = i;
        best_id = id;
        found = true;
      }
    }
    // When no adjacent pair forms a vocabulary text, merging ends. For "ab" with ▁a and ab both at
    // 5, ▁a merges first and ▁ab does not exist, leaving {7, 6}.
    if (!found) break;
    // The merged text and id replace the left piece and the right one is erased. The next pass
    // rescans every pair from the start.
    pieces[best_i].text += pieces[best_i + 1].text;
    pieces[best_i].id = best_id;
    pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(best_i) + 1);
  }
  Ids ids;
  for (const Piece& p : pieces) ids.push_back(p.id);
  return ids;
}

// ---------------------------------------------------------------------------
// Vocabulary text.

struct VocabCase {
  const char* name;
  // Raw vocabulary text, where each line becomes the next id.
  std::string text;
  // Expected id_to_token, including blank lines, which still take an id.
  std::vector<std::string> tokens;
  std::vector<float> scores;  // empty: greedy mode
};

// Only "\n" ends a line, and a "\r" right before it is dropped. A single tab anywhere makes the
// whole vocabulary scored, and lines without a tab then score 0.0.
TEST(VocabText, LinesTokensAndScores) {
  const VocabCase cases[] = {
      {"empty text has no lines", "", {}, {}},
      {"single newline is one empty line", "\n", {""}, {}},
      {"final line without newline", "a\nb", {"a", "b"}, {}},
      {"final newline adds no line", "a\nb\n", {"a", "b"}, {}},
      {"blank line takes an id", "a\n\nb\n", {"a", "", "b"}, {}},
      {"trailing blank line kept", "a\n\n", {"a", ""}, {}},
      {"CRLF removed", "a\r\nb\r\n", {"a", "b"}, {}},
      {"last line keeps its CR", "a\r\nb\r", {"a", "b\r"}, {}},
      {"CR inside a line is token text", "a\rb\nc", {"a\rb", "c"}, {}},
      {"lone CR is a token", "\r", {"\r"}, {}},
      {"number-like lines stay greedy", "a 1.5\nb 2", {"a 1.5", "b 2"}, {}},
      {"one tab switches to scored", "a\nb\t2.5\nc", {"a", "b", "c"}, {0.0f, 2.5f, 0.0f}},
      {"score trimmed", "a\t  -1.25 \n", {"a"}, {-1.25f}},
      {"score trimmed of Unicode space", "a\t\xC2\xA0" "3\xE3\x80\x80", {"a"}, {3.0f}},
      {"non-numeric score is 0", "a\tword\nb\t7", {"a", "b"}, {0.0f, 7.0f}},
      {"empty score is 0", "a\t\nb\t1", {"a", "b"}, {0.0f, 1.0f}},
      {"split at the first tab only", "a\t1\t2\nb\t3", {"a", "b"}, {0.0f, 3.0f}},
      {"token text not trimmed", " a b \t4", {" a b "}, {4.0f}},
      {"empty token with score", "\t5", {""}, {5.0f}},
      {"CRLF after a score", "a\t2\r\nb\t3\r\n", {"a", "b"}, {2.0f, 3.0f}},
      {"infinite scores", "a\tinf\nb\t-Infinity", {"a", "b"},
       {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}},
  };
  for (const VocabCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Tokenizer tok = Tokenizer::from_vocab_text(c.text);
    EXPECT_EQ(tok.id_to_token(), c.tokens);
    EXPECT_EQ(tok.vocab_size(), c.tokens.size());
    // Exact float equality works here because every expected score is exactly representable. NaN
    // is checked separately below because it never compares equal.
    EXPECT_EQ(tok.scores(), c.scores);
    EXPECT_EQ(tok.scored(), !c.scores.empty());
  }
}

TEST(VocabText, NanScoreKept) {
  // NaN text is kept as NaN, unlike non-numeric text, which becomes 0.
  const Tokenizer tok = Tokenizer::from_vocab_text("a\tNaN\n");
  ASSERT_EQ(tok.scores().size(), 1u);
  EXPECT_TRUE(std::isnan(tok.scores()[0]));
}

TEST(VocabText, MaxTokenLenInBytes) {
  // M "ab" is 3 + 2 = 5 bytes, the longest token. Neither the score after the tab nor a removed CR
  // counts, so "a\r\n" gives 1.
  EXPECT_EQ(Tokenizer::from_vocab_text("").max_token_len(), 0u);
  EXPECT_EQ(Tokenizer::from_vocab_text("ab\n" M "ab\tx\nc").max_token_len(), 5u);
  EXPECT_EQ(Tokenizer::from_vocab_text("a\r\n").max_token_len(), 1u);
}

TEST(VocabText, DuplicateTextResolvesToLastLine) {
  // 0-3 fillers, 4 ▁, 5 ▁y, 6 x, 7 ▁x, 8 q, 9 ▁x.
  const std::string vocab = "<pad>\n<s>\n</s>\n<unk>\n" M "\n" M "y\nx\n" M "x\nq\n" M "x\n";
  // Appending "w\t1" switches the vocabulary to scored mode. In both modes the later duplicate at
  // 9 shadows the same text at 7.
  for (const bool scored : {false, true}) {
    SCOPED_TRACE(scored ? "scored" : "greedy");
    const Tokenizer tok = Tokenizer::from_vocab_text(scored ? vocab + "w\t1\n" : vocab);
    std::uint32_t id = 0;
    ASSERT_TRUE(tok.find(M "x", &id));
    EXPECT_EQ(id, 9u);
    EXPECT_EQ(tok.id_to_token()[7], M "x");
    EXPECT_EQ(tok.id_to_token()[9], M "x");
    // Each word of "x x  x" normalizes to its own M "x", and the double space collapses, so three
    // ids of 9 result.
    EXPECT_EQ(tok.encode("x"), (Ids{9}));
    EXPECT_EQ(tok.encode("x x  x"), (Ids{9, 9, 9}));
  }
}

// ---------------------------------------------------------------------------
// Normalisation.

TEST(Normalize, Cases) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // Every run of Unicode white space becomes one marker, and both ends are trimmed. A marker
  // already in the input stays as text, which is why two appear before "a".
  const Case cases[] = {
      {"empty", "", ""},
      {"only white space", " \t\r\n\xE3\x80\x80", ""},
      {"one word", "w", M "w"},
      {"run of mixed white space", "a \t\n b", M "a" M "b"},
      {"two spaces", "Hello  world", M "Hello" M "world"},
      {"trimmed both ends", "  a b  ", M "a" M "b"},
      {"Unicode white space", "\xC2\xA0" "a\xE2\x80\xA8\xC2\x85" "b\xE3\x80\x80", M "a" M "b"},
      {"zero-width space is not white space", "a\xE2\x80\x8B" "b", M "a\xE2\x80\x8B" "b"},
      {"literal marker kept", M "a", M M "a"},
      {"no case folding", "ABC", M "ABC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Tokenizer::normalize(c.input), c.want);
  }
}

// The byte fallback finds only vocabulary lines spelled exactly "<0x" plus two uppercase hex
// digits plus ">".
TEST(ByteToken, UppercaseTwoDigits) {
  EXPECT_EQ(Tokenizer::byte_token(0x0A), "<0x0A>");
  EXPECT_EQ(Tokenizer::byte_token(0xE9), "<0xE9>");
  EXPECT_EQ(Tokenizer::byte_token(0x00), "<0x00>");
  EXPECT_EQ(Tokenizer::byte_token(0xFF), "<0xFF>");
}

// ---------------------------------------------------------------------------
// Encoding on small fixtures.

struct EncodeCase {
  const char* name;
  std::string vocab;
  std::string input;
  Ids want;
};

// Ids 0-3 hold fillers so that a real token is never confused with the
// unknown id 3.
const std::string kHead = "<pad>\n<s>\n</s>\n<unk>\n";

TEST(Encode, Fixtures) {
  // Trace of "+inf beats everything": ▁aaa starts as ▁,a,a,a. The pairs score ▁a 1e30, aa inf, aa
  // inf, so the leftmost aa merges and nothing more matches, giving {4,7,5}. In "missing byte
  // token gives 3" the vocabulary has no ▁, so the marker's three bytes each become 3, as does é's
  // first byte.
  const EncodeCase cases[] = {
      {"empty input", kHead + M "a\n", "", {}},
      {"white space only", kHead + M "a\n", " \t\n ", {}},
      {"white space run is one marker",
       kHead + M "a\n" M "b\n",  // 4 ▁a, 5 ▁b
       "a \t\n b", {4, 5}},
      {"greedy longest match",
       M "a\n" M "ab\nb\n",  // 0 ▁a, 1 ▁ab, 2 b
       "ab", {1}},
      {"greedy no look-ahead",
       kHead + M "ab\nc\n" M "\na\nbc\n",  // 4 ▁ab, 5 c, 6 ▁, 7 a, 8 bc
       "abc", {4, 5}},
      {"greedy é byte fallback",
       kHead + M "\n<0xC3>\n<0xA9>\n",  // 4 ▁, 5 <0xC3>, 6 <0xA9>
       "é", {4, 5, 6}},
      {"greedy é missing byte token gives 3",
       kHead + M "\n<0xC3>\n",  // 4 ▁, 5 <0xC3>
       "é", {4, 5, 3}},
      {"greedy character inside longer token only",
       kHead + M "\n<0xC3>\n<0xA9>\né" "x\n",  // 4 ▁, 5 <0xC3>, 6 <0xA9>, 7 éx
       "é", {4, 5, 6}},
      {"greedy empty vocabulary", "", "ab", {3, 3, 3, 3, 3}},
      {"greedy after byte fallback no match inside the character",
       // 4 ▁, 5 <0xE6>, 6 \x97\xA5 (tail bytes of 日, invalid alone), 7 ▁日
       kHead + M "\n<0xE6>\n\x97\xA5\n" M "\xE6\x97\xA5" "x\n",
       "日", {4, 5, 3, 3}},
      {"greedy candidate must end at a character boundary",
       kHead + M "\n" M "\xE6\n<0xE6>\n",  // 4 ▁, 5 ▁ + first byte of 日, 6 <0xE6>
       "日", {4, 6, 3, 3}},
      {"greedy invalid byte falls back",
       kHead + M "a\nb\n<0xFF>\n",  // 4 ▁a, 5 b, 6 <0xFF>
       "a\xFF" "b", {4, 6, 5}},
      {"greedy blank line ignored as a candidate",
       kHead + "\n" M "a\n",  // 4 empty, 5 ▁a
       "a", {5}},
      {"scored equal scores merge left first",
       kHead + M "\t0\na\t0\nb\t0\n" M "a\t5\nab\t5\n",  // 4 ▁, 5 a, 6 b, 7 ▁a, 8 ab
       "ab", {7, 6}},
      {"scored higher score wins over position",
       kHead + M "\t0\na\t0\nb\t0\n" M "a\t5\nab\t6\n",  // 4 ▁, 5 a, 6 b, 7 ▁a, 8 ab
       "ab", {4, 8}},
      {"scored merges repeat",
       kHead + M "\t0\na\t0\nb\t0\n" M "a\t5\n" M "ab\t1\n",  // 4 ▁, 5 a, 6 b, 7 ▁a, 8 ▁ab
       "ab", {8}},
      {"scored -inf and NaN never merge",
       kHead + M "\t0\na\t0\nb\t0\n" M "a\t-inf\nab\tnan\n",  // 4 ▁, 5 a, 6 b, 7 ▁a, 8 ab
       "ab", {4, 5, 6}},
      {"scored -0 and +0 are equal scores",
       kHead + M "\t0\na\t0\nb\t0\n" M "a\t-0\nab\t0\n",  // 4 ▁, 5 a, 6 b, 7 ▁a, 8 ab
       "ab", {7, 6}},
      {"scored +inf beats everything, leftmost first",
       kHead + M "\t0\na\tinf\n" M "a\t1e30\naa\tinf\n",  // 4 ▁, 5 a, 6 ▁a, 7 aa
       "aaa", {4, 7, 5}},
      {"scored é byte fallback",
       kHead + M "\t0\n<0xC3>\n<0xA9>\n",  // 4 ▁, 5 <0xC3>, 6 <0xA9>
       "é", {4, 5, 6}},
      {"scored é missing byte token gives 3",
       kHead + "<0xA9>\t0\n",  // 4 <0xA9>
       "é", {3, 3, 3, 3, 4}},
      {"scored byte tokens merge by their texts",
       kHead + M "\t0\n<0xC3>\n<0xA9>\n<0xC3><0xA9>\t2\n",  // 4 ▁, 5, 6, 7 <0xC3><0xA9>
       "é", {4, 7}},
      {"scored missing byte token still merges by its text",
       kHead + M "\t0\n<0xC3><0xA9>\t2\n",  // 4 ▁, 5 <0xC3><0xA9>
       "é", {4, 5}},
      {"scored one-character token preferred over bytes",
       kHead + M "\t0\né\t0\n<0xC3>\n<0xA9>\n",  // 4 ▁, 5 é, 6, 7
       "é", {4, 5}},
      {"scored blank-line token never reached",
       kHead + "\t9\n" M "\t0\na\t0\n",  // 4 empty, 5 ▁, 6 a
       "a", {5, 6}},
  };
  // A new tokenizer is built per case, since each case brings its own vocabulary.
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Tokenizer tok = Tokenizer::from_vocab_text(c.vocab);
    EXPECT_EQ(tok.encode(c.input), c.want);
  }
}

TEST(Encode, TabSwitchesWholeVocabularyToScored) {
  // 0 ▁, 1 a, 2 b, 3 <unk>, 4 ▁a, 5 ab. Greedy takes ▁a then b; with one
  // scored line the lines without a tab score 0.0 and ab (1.0) merges first.
  const std::string vocab = M "\na\nb\n<unk>\n" M "a\nab\n";
  const Tokenizer greedy = Tokenizer::from_vocab_text(vocab);
  // "zz\t1" switches every line. "zzz" after it still gets a score of 0.0, which makes eight
  // scores.
  const Tokenizer scored = Tokenizer::from_vocab_text(vocab + "zz\t1\n" + "zzz\n");
  ASSERT_FALSE(greedy.scored());
  ASSERT_TRUE(scored.scored());
  EXPECT_EQ(greedy.encode("ab"), (Ids{4, 2}));
  EXPECT_EQ(scored.scores(), (std::vector<float>{0, 0, 0, 0, 0, 0, 1, 0}));
  // The initial pieces are ▁, a, b. The pairs ▁a and ab both score 0.0, so the leftmost wins, and
  // ▁a b has no further merge.
  EXPECT_EQ(scored.encode("ab"), (Ids{4, 2}));  // equal 0.0 scores: leftmost
  // Here ab alone scores 1.0, beating ▁a's 0.0, so ab merges first and ▁ stands alone as id 0.
  const Tokenizer ab_first = Tokenizer::from_vocab_text(M "\na\nb\n<unk>\n" M "a\nab\t1\n");
  EXPECT_EQ(ab_first.encode("ab"), (Ids{0, 5}));
}

// ---------------------------------------------------------------------------
// Pieces and decode.

TEST(Decode, PiecesAndText) {
  // 0 ▁New▁York, 1 ▁New, 2 ▁York, 3 <0x0A>, 4 a▁, 5 　x (ideographic space)
  const Tokenizer tok =
      Tokenizer::from_vocab_text(M "New" M "York\n" M "New\n" M "York\n<0x0A>\na" M "\n\xE3\x80\x80x\n");
  // In a piece the marker is shown as a space, so ▁New▁York reads " New York".
  EXPECT_EQ(tok.token_piece(0), " New York");
  EXPECT_EQ(tok.token_piece(3), "<0x0A>");
  // Id 6 is one past the six lines, and 0xFFFFFFFF is far past them. Both give an empty piece.
  EXPECT_EQ(tok.token_piece(6), "");
  EXPECT_EQ(tok.token_piece(0xFFFFFFFFu), "");

  struct Case {
    const char* name;
    Ids ids;
    std::string want;
  };
  // Decode joins the pieces, skips unknown ids and strips leading white space, including the
  // ideographic space. Byte tokens stay as their literal text.
  const Case cases[] = {
      {"leading space removed, inner kept", {1, 2}, "New York"},
      {"out-of-range ids skipped", {6, 1, 100, 2, 0xFFFFFFFFu}, "New York"},
      {"trailing space kept", {4}, "a "},
      {"byte token literal", {3, 1}, "<0x0A> New"},
      {"leading Unicode white space removed", {5}, "x"},
      {"nothing", {}, ""},
      {"only out-of-range", {7, 8}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tok.decode(c.ids), c.want);
  }
}

TEST(Decode, RoundTripThroughEncode) {
  const Tokenizer tok = Tokenizer::from_vocab_text(M "New\n" M "York\n" M "\nN\ne\nw\n");
  // Normalization collapses the space runs and trims the ends, so only single spaces come back.
  EXPECT_EQ(tok.decode(tok.encode("  New   York ")), "New York");
}

// ---------------------------------------------------------------------------
// Random comparisons against the slow references.

// Characters of 1 to 4 bytes, white space kinds, and the marker itself.
const std::vector<std::string> kAlphabet = {
    "a", "b", "c", "\xC3\xA9" /* é */, "\xE6\x97\xA5" /* 日 */, "\xF0\x9F\x98\x80" /* 😀 */, M};
// The no-break and ideographic spaces test that white space is more than ASCII.
const std::vector<std::string> kSpaces = {" ", "  ", "\t", "\n", "\xC2\xA0", "\xE3\x80\x80"};

// n is drawn from 0..max_chars, so empty text occurs. With spaces enabled, each position is a
// space with chance 1/6.
std::string random_text(std::mt19937& rng, std::size_t max_chars, bool with_spaces) {
  std::string out;
  const std::size_t n = rng() % (max_chars + 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (with_spaces && rng() % 6 == 0) {
      out += kSpaces[rng() % kSpaces.size()];
    } else {
      out += kAlphabet[rng() % kAlphabet.size()];
    }
  }
  return out;
}

// A random token text: characters (often starting with the marker), raw
// byte tokens, or concatenated byte-token texts.
std::string random_token(std::mt19937& rng) {
  // Cases 0 to 3 give byte tokens, byte-token concatenations, marker-led words and cut characters.
  // Cases 4 to 7 together take half the draws and give plain character strings.
  switch (rng() % 8) {
    case 0: {
      const std::string ch = kAlphabet[rng() % kAlphabet.size()];
      return Tokenizer::byte_token(static_cast<unsigned char>(ch[rng() % ch.size()]));
    }
    case 1: {
      // Indices 3 to 5 of kAlphabet are the multi-byte characters é, 日 and 😀.
      const std::string ch = kAlphabet[3 + rng() % 3];  // a multi-byte character
      std::string out;
      // k is 1..size, so the result is a prefix of the character's byte tokens, possibly all of
      // them.
      const std::size_t k = 1 + rng() % ch.size();
      for (std::size_t i = 0; i < k; ++i) out += Tokenizer::byte_token(static_cast<unsigned char>(ch[i]));
      if (rng() % 2) out += kAlphabet[rng() % 3];
      return out;
    }
    case 2:
      return M + random_text(rng, 3, false);
    case 3: {
      // Cut inside a multi-byte character: never a valid candidate.
      const std::string ch = kAlphabet[3 + rng() % 3];
      // cut lies in 1..size-1, so both the head and the tail are strictly partial characters.
      const std::size_t cut = 1 + rng() % (ch.size() - 1);
      return rng() % 2 ? random_text(rng, 2, false) + ch.substr(0, cut) : ch.substr(cut) + random_text(rng, 2, false);
    }
    default: {
      std::string out = random_text(rng, 4, false);
      // An empty draw becomes one character, so random_token never returns an empty text.
      return out.empty() ? kAlphabet[rng() % kAlphabet.size()] : out;
    }
  }
}

std::string random_score(std::mt19937& rng) {
  // Repeats make ties likely. The rest covers what the score parser must handle: infinities, NaN,
  // non-numeric text, padded and exponent forms, and negative zero.
  static const char* const kScores[] = {"0", "1", "1", "2", "-1", "-2.5", "0.5", "3",
                                        "inf", "-inf", "nan", "x", " 2 ", "1e3", "-0"};
  return kScores[rng() % (sizeof(kScores) / sizeof(kScores[0]))];
}

std::string random_vocab(std::mt19937& rng, bool scored) {
  std::vector<std::string> lines;
  // Each vocabulary has 5 to 64 lines.
  const std::size_t n = 5 + rng() % 60;
  for (std::size_t i = 0; i < n; ++i) {
    // About one line in ten repeats an earlier text, which exercises last-line-wins lookup against
    // the references.
    if (!lines.empty() && rng() % 10 == 0) {
      lines.push_back(lines[rng() % lines.size()]);  // duplicate text
    } else {
      lines.push_back(random_token(rng));
    }
  }
  std::string vocab;
  for (const std::string& line : lines) {
    vocab += line;
    // Some lines without a tab keep score 0.0 in scored mode.
    if (scored && rng() % 5 != 0) vocab += "\t" + random_score(rng);
    vocab += "\n";
  }
  // This line ensures scored mode even when no random line drew a tab.
  if (scored) vocab += "zzz\t1\n";  // at least one tab
  return vocab;
}

// 200 vocabularies with 10 texts each. ASSERT_EQ stops at the first mismatch, and the trace names
// the vocabulary and text index.
TEST(EncodeRandom, ScoredMatchesRescanningMerge) {
  std::mt19937 rng(20240611);
  for (int vocab_case = 0; vocab_case < 200; ++vocab_case) {
    const Tokenizer tok = Tokenizer::from_vocab_text(random_vocab(rng, true));
    ASSERT_TRUE(tok.scored());
    for (int text_case = 0; text_case < 10; ++text_case) {
      const std::string text = random_text(rng, 40, true);
      SCOPED_TRACE(::testing::Message() << "vocab " << vocab_case << " text " << text_case);
      ASSERT_EQ(tok.encode(text), naive_scored(tok, text));
    }
  }
}

TEST(EncodeRandom, GreedyMatchesShrinkingCandidates) {
  std::mt19937 rng(977);
  for (int vocab_case = 0; vocab_case < 200; ++vocab_case) {
    const Tokenizer tok = Tokenizer::from_vocab_text(random_vocab(rng, false));
    ASSERT_FALSE(tok.scored());
    for (int text_case = 0; text_case < 10; ++text_case) {
      const std::string text = random_text(rng, 40, true);
      SCOPED_TRACE(::testing::Message() << "vocab " << vocab_case << " text " << text_case);
      ASSERT_EQ(tok.encode(text), naive_greedy(tok, text));
    }
  }
}

// Invalid UTF-8 cannot come from the Python side, but the C++ entry points
// still take any bytes: every byte is accounted for and nothing is read past
// the end.
TEST(EncodeRandom, ArbitraryBytesNeverBreak) {
  // Both vocabularies get lines whose text is not valid UTF-8, so invalid entries sit in the
  // lookup table while random bytes are encoded.
  std::mt19937 rng(5);
  const Tokenizer greedy = Tokenizer::from_vocab_text(random_vocab(rng, false) + "\xC3\n\xFF" "a\n");
  const Tokenizer scored = Tokenizer::from_vocab_text(random_vocab(rng, true) + "\xC3\t1\n");
  for (int i = 0; i < 300; ++i) {
    // Lengths range over 0..23, and every byte value 0..255 can appear.
    std::string text(rng() % 24, '\0');
    for (char& ch : text) ch = static_cast<char>(rng() % 256);
    for (const Tokenizer* tok : {&greedy, &scored}) {
      const Ids ids = tok->encode(text);
      for (const std::uint32_t id : ids) {
        // Each id is either a real index into the vocabulary or kUnknownId.
        EXPECT_TRUE(id < tok->vocab_size() || id == kUnknownId);
      }
      // The result is discarded; decode only has to run on whatever ids encode produced.
      tok->decode(ids);
    }
  }
}

}  // namespace
}  // namespace tarvix
