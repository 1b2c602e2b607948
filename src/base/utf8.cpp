/*
 * Decodes one UTF-8 sequence: the lead byte sets the length and, for some lead bytes, a narrower
 * range for the second byte, which excludes overlong forms, surrogates and code points above
 * U+10FFFF; the continuation bytes are then checked and their low bits assembled.
 */
#include "base/utf8.h"

#include <cstdint>

namespace base {

size_t DecodeRune(std::string_view s, char32_t* rune) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t c0 = b(0);
  if (c0 < 0x80) {
    *rune = c0;
    return 1;
  }
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  // The lead byte keeps 7 - n payload bits, so for bytes C3 A9 it gives 0x03, and the loop yields
  // (0x03 << 6) | 0x29 = 0xE9.
  char32_t r = c0 & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) r = (r << 6) | (b(i) & 0x3F);
  *rune = r;
  return n;
}

}  // namespace base
