#include "base/excerpt.h"

#include "base/quote.h"

namespace base {
namespace {

// The first bytes of a long s, backed off to the start of a UTF-8
// character: a continuation byte (10xxxxxx) is never the first one left
// out. Text that is not UTF-8 is cut at most three bytes short.
std::string_view head(std::string_view s) {
  size_t n = kExcerptBytes;
  for (int back = 0; back < 3 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++back) --n;
  return s.substr(0, n);
}

std::string mark(size_t length) { return "... (" + std::to_string(length) + " bytes)"; }

}  // namespace

std::string Excerpt(std::string_view s) {
  if (s.size() <= kExcerptBytes) return std::string(s);
  return std::string(head(s)) + mark(s.size());
}

std::string QuotedExcerpt(std::string_view s) {
  if (s.size() <= kExcerptBytes) return Quote(s);
  return Quote(head(s)) + mark(s.size());
}

}  // namespace base
