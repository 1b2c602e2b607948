// Trimming white space the Unicode way.
#pragma once

#include <string_view>

namespace base {

// True for the white-space code points: tab, line feed, vertical tab, form
// feed, carriage return, space, U+0085, U+00A0 and the space separators
// (U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);

// `s` without leading and trailing white space (IsSpace), decoded as UTF-8.
// Bytes that are not valid UTF-8 are never trimmed.
std::string_view TrimSpace(std::string_view s);

}  // namespace base
