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
