#include "base/trim.h"

#include "base/utf8.h"

namespace base {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimLeftSpace(std::string_view s) {
  for (;;) {
    char32_t r = 0;
    const size_t n = DecodeRune(s, &r);
    if (n == 0 || !IsSpace(r)) break;
    s.remove_prefix(n);
  }
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeftSpace(s);
  // From the end: a sequence starts at the last byte that is not a
  // continuation byte, at most four bytes back.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t r = 0;
    const size_t n = DecodeRune(s.substr(start), &r);
    if (n != s.size() - start || !IsSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace base
