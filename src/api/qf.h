// qf: a query parameter as a number, falling back to a default.
//
// Thread safety: pure function.
#pragma once

#include <string_view>

namespace api {

// The whole of `text` read as Go's strconv.ParseFloat reads it (see
// base::ParseFloat: decimal or hexadecimal, optional sign and exponent;
// "inf", "infinity" and an unsigned "nan" in any case are read too), or
// `def` when text is empty, is not such a number (white space around it,
// "-nan" and "nan(1)" included), or lies beyond the double range. A value
// too small for a double reads as zero. Range checks, finiteness included,
// are the caller's.
double qf(std::string_view text, double def);

}  // namespace api
