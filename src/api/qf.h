// qf: a query parameter as a number, falling back to a default.
//
// Thread safety: pure function.
#pragma once

#include <string_view>

namespace api {

// The whole of `text` read as a decimal floating-point number (optional
// sign, optional exponent; "inf", "infinity" and "nan" in any case are read
// too), or `def` when text is empty, is not such a number (white space
// around it included), or lies beyond the double range. A value too small
// for a double reads as zero. Range checks are the caller's.
double qf(std::string_view text, double def);

}  // namespace api
