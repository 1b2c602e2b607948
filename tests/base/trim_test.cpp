#include "base/trim.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace base
