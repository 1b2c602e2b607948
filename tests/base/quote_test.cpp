#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(Quote, MatchesGoStrconvQuote) {
  const QuoteCase kCases[] = {
      {"", R"("")"},
      {"clip.wav", R"("clip.wav")"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\x", R"("C:\\x")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"a\tb\x01\u00a0", R"("a\tb\x01\u00a0")"},
      {"~", R"("~")"},
      // Printable non-ASCII is copied as is.
      {"é—…€中😀\u00a1\u00ff", "\"é—…€中😀\u00a1\u00ff\""},
      {"\uFFFD", "\"\uFFFD\""},  // a real U+FFFD is printable
      // C1 controls, spaces, separators, format characters.
      {"\u0080\u009f", R"("\u0080\u009f")"},
      {"\u00ad\u1680\u2000\u200a\u200b\u200f", R"("\u00ad\u1680\u2000\u200a\u200b\u200f")"},
      {"\u2028\u2029\u202f\u205f\u2060\u3000\ufeff", R"("\u2028\u2029\u202f\u205f\u2060\u3000\ufeff")"},
      {"\u061c\u2066\u206f\ufff9", R"("\u061c\u2066\u206f\ufff9")"},
      // Neighbours of those ranges stay printable.
      {"\u00ac\u00ae\u2010\u2027\u2030\u205e", "\"\u00ac\u00ae\u2010\u2027\u2030\u205e\""},
      // Private use and noncharacters.
      {"\ue000\uf8ff\ufdd0\ufffe\uffff", R"("\ue000\uf8ff\ufdd0\ufffe\uffff")"},
      {"\U000F0000\U0010FFFF\U0001FFFE", R"("\U000f0000\U0010ffff\U0001fffe")"},
      {"\U000E0001\U000E0100\U00050000", "\"\\U000e0001\U000E0100\\U00050000\""},
      {"\U0001D173\U0001D172", "\"\\U0001d173\U0001D172\""},
      // Unassigned code points are escaped, in every plane.
      {"\u0378\u0379\u0530\u2fff", R"("\u0378\u0379\u0530\u2fff")"},
      {"\U0001FAF9\U0002A6E0\U000323B0\U0003FFFD", R"("\U0001faf9\U0002a6e0\U000323b0\U0003fffd")"},
      // Assigned neighbours, marks and characters new in Unicode 15.0 are printable.
      {"\u0377\u037a\u0531\u0301\U0001FAF8", "\"\u0377\u037a\u0531\u0301\U0001FAF8\""},
      {"\U0001E030\U00031350\U000323AF\U0002A6DF", "\"\U0001E030\U00031350\U000323AF\U0002A6DF\""},
      // Format characters and spaces outside the BMP.
      {"\U000110BD\U0001BCA0\U000E0020", R"("\U000110bd\U0001bca0\U000e0020")"},
      // Invalid UTF-8: each bad byte on its own, decoding resumes after it.
      {"\xff", R"("\xff")"},
      {"\x80" "a", R"("\x80a")"},
      {"\xc3", R"("\xc3")"},                  // truncated two-byte sequence
      {"\xc3(", R"("\xc3(")"},                // bad continuation
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong '/'
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},  // overlong, three bytes
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xf5\x80", R"("\xf5\x80")"},
      {"\xe2\x82", R"("\xe2\x82")"},          // truncated euro sign
      {"\xe2\x82\xac\xe2", "\"€\\xe2\""},
  };
  for (const QuoteCase& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace base
