// UTF-8 decoding with the acceptance rules of Go's utf8.DecodeRune: no
// overlong forms, no surrogates, nothing above U+10FFFF. Quoting, JSON
// output and JSON input all judge bytes the same way through it.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// Decodes the sequence at the start of `s`. Returns its length (1 to 4) and
// stores the code point in *rune, or returns 0 when `s` is empty or its
// first bytes are not a valid sequence (*rune is then untouched).
size_t DecodeRune(std::string_view s, char32_t* rune);

}  // namespace base
