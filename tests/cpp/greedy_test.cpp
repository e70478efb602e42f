// The greedy step's choice with the mask shortcut against the plain rule
// (build the whole bias, add it, take the total-order argmax), over capture
// states of both kinds and logits holding NaNs of both signs, infinities,
// -0.0, +0.0 and values the -1.0e9 bias cancels exactly or cannot move.
#include "infer/greedy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "infer/tools.h"

namespace tarvix {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

float negative_nan() { return -std::numeric_limits<float>::quiet_NaN(); }

// Pieces, ids are positions: names split in several ways, quoted endings.
const std::vector<std::string> kPieces = {
    "",          // 0 an empty piece: follows any reachable prefix
    "get",       // 1
    "get_",      // 2
    "weather",   // 3
    "time",      // 4
    "\"",        // 5
    "\",",       // 6
    "weather\"", // 7
    "_time\"}",  // 8
    "city",      // 9
    "ci",        // 10
    "ty\":",     // 11
    "zone",      // 12
    "got",       // 13
    "x",         // 14
    "{",         // 15
};

std::vector<std::pair<std::uint32_t, std::string>> piece_pairs() {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (std::size_t i = 0; i < kPieces.size(); ++i) out.emplace_back(static_cast<std::uint32_t>(i), kPieces[i]);
  return out;
}

std::uint32_t plain_choice(std::vector<float> logits, const ConstrainedDecoder& c) {
  const std::vector<float> bias = c.bias(logits.size());
  for (std::size_t i = 0; i < logits.size(); ++i) logits[i] = logits[i] + bias[i];
  return argmax_total_order(logits.data(), logits.size());
}

TEST(GreedyChooser, AgreesWithTheFullMaskInEveryCaptureState) {
  const auto tools = parse_tools(
      "[{\"name\":\"get_weather\",\"parameters\":{\"properties\":{\"city\":{}}}},"
      "{\"name\":\"get_time\",\"parameters\":{\"properties\":{\"zone\":{}}}}]");
  ASSERT_EQ(tools.size(), 2u);
  const auto pieces = PieceIndex::create(piece_pairs());
  // Generated-text prefixes: outside any capture, inside the tool name at
  // several points (including one that left the trie), inside argument keys.
  const char* prefixes[] = {"",
                            "{\"name\":\"",
                            "{\"name\":\"get",
                            "{\"name\":\"get_",
                            "{\"name\":\"get_weather",
                            "{\"name\":\"got",
                            "{\"name\":\"get_weather\",\"arguments\":{\"",
                            "{\"name\":\"get_weather\",\"arguments\":{\"ci",
                            "{\"name\":\"get_time\",\"arguments\":{\"zone\":\"x\",\""};
  const float pool[] = {0.0f, -0.0f, kInf, -kInf, std::nanf(""), negative_nan(), 1e9f, -1e9f,
                        3e38f, -3e38f, 1.0f, 2.0f, 5.0f};
  std::mt19937 rng(8);
  int captures = 0, shortcuts = 0, full = 0;
  for (const char* prefix : prefixes) {
    ConstrainedDecoder c = ConstrainedDecoder::create(tools, pieces);
    for (const char* p = prefix; *p; ++p) c.advance(static_cast<std::uint8_t>(*p));
    captures += c.capturing();
    for (int trial = 0; trial < 400; ++trial) {
      // A vocabulary longer than the piece table in some trials: ids past
      // the table are never allowed during a capture.
      const std::size_t V = trial % 3 == 0 ? kPieces.size() + 4 : kPieces.size();
      std::vector<float> logits(V);
      for (float& v : logits) v = trial % 2 ? pool[rng() % 13] : std::normal_distribution<float>()(rng);
      const std::uint32_t want = plain_choice(logits, c);
      GreedyChooser chooser;
      std::vector<float> work = logits;
      EXPECT_EQ(chooser.choose(work.data(), V, c, *pieces), want) << "prefix " << prefix << " trial " << trial;
      if (c.capturing()) (chooser.full_masks() == 0 ? shortcuts : full)++;
    }
  }
  EXPECT_GE(captures, 7);
  EXPECT_GT(shortcuts, 0) << "the shortcut never applied";
  EXPECT_GT(full, 0) << "the full mask was never needed";
}

TEST(GreedyChooser, ZeroBiasStillRanksNegativeZeroAsPositiveZero) {
  // -0.0 at the highest id ties +0.0 once the zero bias is added, so it wins
  // the tie; under the raw values +0.0 would rank above it.
  const auto pieces = PieceIndex::create(piece_pairs());
  const ConstrainedDecoder c = ConstrainedDecoder::create({}, pieces);
  std::vector<float> logits = {-1.0f, 0.0f, -0.0f};
  GreedyChooser chooser;
  EXPECT_EQ(chooser.choose(logits.data(), 3, c, *pieces), 2u);
  EXPECT_EQ(argmax_total_order(logits.data(), 3), 1u);
  EXPECT_EQ(argmax_plus_zero(logits.data(), 3), 2u);
}

}  // namespace
}  // namespace tarvix
