#include "base/one_line.h"

#include "base/quote.h"

namespace base {

std::string OneLine(std::string_view s) {
  std::string quoted = Quote(s);
  // Quote escapes exactly the quote, the backslash and what is not safe to
  // print; with nothing of the last kind, its output is the text with
  // those two escaped, between quotes, and the text is printed as it is.
  size_t i = 1;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      if (quoted[i] != '\\' || quoted[i + 1] != c) return quoted;
      i += 2;
    } else {
      if (quoted[i] != c) return quoted;
      ++i;
    }
  }
  if (i + 1 != quoted.size()) return quoted;
  return std::string(s);
}

}  // namespace base
