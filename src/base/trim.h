// Trimming white space the Unicode way, as Go's strings.TrimSpace and
// unicode.IsSpace do. Every trim of text from outside the program (keys
// from the environment, header values, response bodies) goes through here,
// so the program agrees with itself on what white space is.
//
// Thread safety: pure functions.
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

// `s` without leading white space only (Go's strings.TrimLeftFunc with
// unicode.IsSpace).
std::string_view TrimLeftSpace(std::string_view s);

}  // namespace base
