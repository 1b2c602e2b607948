#include "base/trim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace base {
namespace {

TEST(TrimSpace, UnicodeWhiteSpaceOnBothEnds) {
  struct Case {
    std::string in, want;
  } const kCases[] = {
      {"", ""},
      {"  down\n", "down"},
      {"\t\r\n\v\f x \t", "x"},
      {"a b", "a b"},
      {"\u00a0\u2003word\u3000\u2029", "word"},
      {"\xc2\x85" "x" "\xc2\x85", "x"},          // U+0085
      {"\u200bx", "\u200bx"},                   // zero width space is not white space
      {"\xff x \xff", "\xff x \xff"},           // invalid bytes stay
      {" \xe2\x80", "\xe2\x80"},               // a cut sequence at the end stays
      {"   ", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(TrimSpace, EveryWhiteSpaceRuneAndNoOther) {
  // Go's unicode.IsSpace, rune by rune around the Latin-1 and General
  // Punctuation blocks.
  const std::vector<char32_t> spaces = {'\t', '\n', '\v', '\f', '\r', ' ', 0x85, 0xA0, 0x1680, 0x2000, 0x2001,
                                        0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                                        0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t r = 0; r < 0x3100; ++r) {
    const bool want = std::find(spaces.begin(), spaces.end(), r) != spaces.end();
    EXPECT_EQ(IsSpace(r), want) << std::hex << static_cast<uint32_t>(r);
  }
  EXPECT_FALSE(IsSpace(0xFEFF));  // the byte order mark is not white space
  EXPECT_FALSE(IsSpace(0x180E));  // nor, since Unicode 6.3, the Mongolian vowel separator
}

TEST(TrimLeftSpace, OnlyTheFront) {
  struct Case {
    std::string in, want;
  } const kCases[] = {
      {"", ""},
      {" \u00a0x \u00a0", "x \u00a0"},
      {"\u2028\u2029;", ";"},
      {"\xc2", "\xc2"},  // a cut sequence stays
      {"\u3000", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimLeftSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace base
