// Numbers read from text exactly as Go's strconv reads them, for flags and
// query parameters, so that every number the program takes from outside
// follows one grammar.
//
//   ParseInt    strconv.ParseInt(s, 0, 64): sign, base prefixes 0b 0o 0x
//               and a bare leading 0 (octal), underscores between digits
//   ParseUint   strconv.ParseUint(s, 0, 64)
//   ParseFloat  strconv.ParseFloat(s, 64): decimal or hexadecimal (with its
//               mandatory p exponent), underscores as in Go literals,
//               "inf", "infinity" (optionally signed) and "nan" (unsigned)
//               in any case. No white space is allowed anywhere.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

// Why a text is not a number of the wanted kind.
enum class NumError { kNone, kSyntax, kRange };

// On kRange *out holds the limit in the sign's direction (Go's value), on
// kSyntax 0.
NumError ParseUint(std::string_view s, uint64_t* out);
NumError ParseInt(std::string_view s, int64_t* out);

// The nearest double, correctly rounded. On kRange (the magnitude is
// beyond the double range) *out is the infinity of the sign; a value too
// small becomes zero or a subnormal without an error, as in Go. On kSyntax
// *out is 0. Note that "inf" and "nan" succeed: callers that need a finite
// number check for one.
NumError ParseFloat(std::string_view s, double* out);

}  // namespace base
