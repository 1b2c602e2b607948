/*
 * Checks OneLine against a table. Text with no line breaks, control bytes or invalid UTF-8 comes
 * back unchanged, even with quotes and backslashes. A single such byte makes the whole string come
 * back double-quoted with that byte escaped: "a\ntindrel: forged" becomes one quoted line.
 */
#include "base/one_line.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(OneLine, Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } const kCases[] = {
      {"plain", "Load model failed: bad node", "Load model failed: bad node"},
      {"empty", "", ""},
      {"quotes and backslashes kept", "In Node, (\"\", Mean, \"\", -1) : C:\\x", "In Node, (\"\", Mean, \"\", -1) : C:\\x"},
      {"UTF-8 kept", "caf\xc3\xa9 \xe2\x80\xa6", "caf\xc3\xa9 \xe2\x80\xa6"},
      {"line feed", "a\ntindrel: forged", "\"a\\ntindrel: forged\""},
      {"escape sequence", "op \x1b[2J", "\"op \\x1b[2J\""},
      {"carriage return", "a\rb", "\"a\\rb\""},
      {"invalid UTF-8", "a\xff", "\"a\\xff\""},
      {"quoted in full once escaped", "\"x\" \x07", "\"\\\"x\\\" \\a\""},
      {"line separator", "a\xe2\x80\xa8", "\"a\\u2028\""},
      {"NUL", std::string("a\0b", 3), "\"a\\x00b\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Once quoting starts, existing double quotes are escaped as well, though unquoted text kept
    // them bare.
    EXPECT_EQ(OneLine(c.in), c.out);
  }
}

}  // namespace
}  // namespace base
