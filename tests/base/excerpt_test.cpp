// Outside text in messages: whole when short, a marked prefix when long.
#include "base/excerpt.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(Excerpt, ShortWholeLongCut) {
  const std::string at_limit(kExcerptBytes, 'a');
  const std::string over(kExcerptBytes + 1, 'b');
  // A three-byte character (U+20AC) straddling the cut: left out whole.
  const std::string straddling = std::string(kExcerptBytes - 1, 'c') + "\xE2\x82\xAC" + "tail";
  // Bytes that are not UTF-8 are cut where they are, at most three short.
  const std::string binary = std::string(kExcerptBytes + 9, '\x80');
  struct Case {
    const char* name;
    std::string in;
    std::string want;
    std::string want_quoted;
  };
  const Case kCases[] = {
      {"empty", "", "", "\"\""},
      {"short", "alice <a&b>", "alice <a&b>", "\"alice <a&b>\""},
      {"at the limit", at_limit, at_limit, "\"" + at_limit + "\""},
      {"one over", over, std::string(kExcerptBytes, 'b') + "... (257 bytes)",
       "\"" + std::string(kExcerptBytes, 'b') + "\"... (257 bytes)"},
      {"character at the cut", straddling, std::string(kExcerptBytes - 1, 'c') + "... (262 bytes)",
       "\"" + std::string(kExcerptBytes - 1, 'c') + "\"... (262 bytes)"},
      {"not UTF-8", binary, std::string(kExcerptBytes - 3, '\x80') + "... (265 bytes)", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Excerpt(c.in), c.want);
    if (!c.want_quoted.empty()) {
      EXPECT_EQ(QuotedExcerpt(c.in), c.want_quoted);
    }
  }
  // However long the value, the message stays short.
  const std::string huge(60'000'000, '7');
  EXPECT_EQ(Excerpt(huge), std::string(kExcerptBytes, '7') + "... (60000000 bytes)");
  EXPECT_EQ(QuotedExcerpt(std::string(10000, '\n')).size(), 2 + 2 * kExcerptBytes + 17);
}

}  // namespace
}  // namespace base
