/*
 * Produces the quoted form of arbitrary bytes. Quote reads ASCII bytes directly and decodes others
 * with DecodeRune. A byte that does not decode becomes \xNN, and decoding resumes one byte later.
 * The quote mark and backslash are escaped. isPrint, which searches the sorted kPrintable ranges,
 * decides between copying a rune and escaping it, and the escape form follows from the rune's
 * value.
 */
#include "base/quote.h"

#include "base/utf8.h"

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Range {
  char32_t lo, hi;
};

constexpr Range kPrintable[] = {
#include "base/printable_table.inc"
};

// ASCII is decided by rule. Otherwise the binary search leaves lo as the count of ranges starting
// at or below r, and the inclusive range before that decides.
bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // The last range whose start is at or below r, if any, decides.
  size_t lo = 0, hi = std::size(kPrintable);
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (kPrintable[mid].lo <= r) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo > 0 && r <= kPrintable[lo - 1].hi;
}

// Writes digits hex digits from the most significant; v=0x1F with 4 digits gives "001f".
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = static_cast<uint8_t>(s[i]);
    char32_t r = c;
    size_t width = 1;
    if (c >= 0x80) {
      width = DecodeRune(s.substr(i), &r);
      if (width == 0) {
        out += "\\x";
        appendHex(out, c, 2);
        ++i;
        continue;
      }
    }
    const std::string_view raw = s.substr(i, width);
    i += width;
    // Checked before isPrint because both characters are printable and would otherwise be copied.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (isPrint(r)) {
      out += raw;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace base
