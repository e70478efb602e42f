// Unicode property lookups: code points at range edges (first and last table
// entries, neighbours of a range) and characters whose properties differ
// from the ASCII intuition (titlecase, Other_Uppercase, No digits).
#include <gtest/gtest.h>

#include "infer/unicode.h"

namespace tarvix {
namespace {

struct PropCase {
  char32_t cp;
  bool alpha, numeric, upper, lower;
};

TEST(UnicodeProperties, Table) {
  const PropCase cases[] = {
      {0x0000, false, false, false, false},
      {0x0040, false, false, false, false},  // @, just below the first range
      {0x0041, true, false, true, false},    // A, first code point of two tables
      {0x005A, true, false, true, false},    // Z
      {0x005B, false, false, false, false},  // [
      {0x005F, false, false, false, false},  // _
      {0x0060, false, false, false, false},  // `
      {0x0061, true, false, false, true},    // a
      {0x007A, true, false, false, true},    // z
      {0x0030, false, true, false, false},   // 0 (Nd)
      {0x0039, false, true, false, false},   // 9
      {0x00AA, true, false, false, true},    // feminine ordinal (Other_Lowercase)
      {0x00B2, false, true, false, false},   // superscript two (No)
      {0x00BD, false, true, false, false},   // one half (No)
      {0x00D7, false, false, false, false},  // multiplication sign, inside Latin-1 letters
      {0x00DC, true, false, true, false},    // U with diaeresis
      {0x00DF, true, false, false, true},    // sharp s
      {0x00F7, false, false, false, false},  // division sign
      {0x00FC, true, false, false, true},    // u with diaeresis
      {0x01C5, true, false, false, false},   // titlecase Dz: neither upper nor lower
      {0x0345, true, false, false, true},    // combining ypogegrammeni
      {0x0660, false, true, false, false},   // Arabic-Indic zero (Nd)
      {0x2160, true, true, true, false},     // Roman numeral one (Nl, Other_Uppercase)
      {0x2170, true, true, false, true},     // small Roman numeral one
      {0x24B6, true, false, true, false},    // circled A
      {0x3007, true, true, false, false},    // ideographic zero (Nl)
      {0x4E00, true, false, false, false},   // CJK ideograph
      {0xAC00, true, false, false, false},   // first Hangul syllable
      {0xD7A3, true, false, false, false},   // last Hangul syllable
      {0x20AC, false, false, false, false},  // euro sign
      {0xFFFD, false, false, false, false},  // replacement character
      {0x1D7CE, false, true, false, false},  // mathematical bold zero
      {0x1E943, true, false, false, true},   // last Lowercase entry
      {0x1E944, false, false, false, false},
      {0x1F189, true, false, true, false},   // last Uppercase entry
      {0x1F18A, false, false, false, false},
      {0x1FBF9, false, true, false, false},  // last Numeric entry
      {0x1FBFA, false, false, false, false},
      {0x323AF, true, false, false, false},  // last Alphabetic entry
      {0x323B0, false, false, false, false},
      {0x10FFFF, false, false, false, false},
      {0x110000, false, false, false, false},  // beyond Unicode
      {0xFFFFFFFF, false, false, false, false},
  };
  for (const PropCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned long>(c.cp));
    EXPECT_EQ(is_alphabetic(c.cp), c.alpha);
    EXPECT_EQ(is_numeric(c.cp), c.numeric);
    EXPECT_EQ(is_uppercase(c.cp), c.upper);
    EXPECT_EQ(is_lowercase(c.cp), c.lower);
  }
}

// Uppercase and Lowercase letters are Alphabetic in every Unicode version;
// a lookup that disagrees with that anywhere points at a broken table or
// search rather than at the data.
TEST(UnicodeProperties, CasedLettersAreAlphabetic) {
  std::size_t upper = 0, lower = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (is_uppercase(cp)) {
      ++upper;
      ASSERT_TRUE(is_alphabetic(cp)) << std::hex << static_cast<unsigned long>(cp);
    }
    if (is_lowercase(cp)) {
      ++lower;
      ASSERT_TRUE(is_alphabetic(cp)) << std::hex << static_cast<unsigned long>(cp);
    }
  }
  // Both sets hold well over a thousand characters in any recent version.
  EXPECT_GT(upper, 1000u);
  EXPECT_GT(lower, 1000u);
}

}  // namespace
}  // namespace tarvix
