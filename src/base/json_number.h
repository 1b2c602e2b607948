// JSON number text: its grammar, and its conversion to float32 rounded
// once from the decimal text (never through double first), as Go's
// strconv.ParseFloat(s, 32) rounds it.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace base {

// The longest number text the float readers convert. Every decimal a
// program writes for a float or a double fits many times over (the exact
// decimal of a double takes at most 767 significant digits); a longer
// one is refused before it is converted, whose cost would otherwise grow
// faster than its length.
inline constexpr size_t kMaxJsonNumberBytes = 4096;

// Whether t is exactly one JSON number: an optional '-', an integer part
// without leading zeros, an optional fraction with at least one digit and
// an optional exponent. No '+', no bare '.', no "inf" or "nan", no spaces.
bool IsJsonNumber(std::string_view t);

enum class Float32Status {
  kOk,      // converted
  kSyntax,  // t is not a JSON number
  kRange,   // beyond the float range (a value too small for a subnormal is
            // a signed zero instead, and kOk)
};

// Converts the text of a JSON number to the nearest float.
Float32Status ParseJsonFloat32(std::string_view t, float& out);

// The shortcut for text a double reader has already read: given d, the
// double nearest to a number's decimal value, sets out to the float nearest
// to that value and returns true whenever d alone decides it. Returns false
// when it does not (d exactly halfway between two floats, where the first
// rounding may have made the tie, or d outside the normal float range);
// the text must then go to ParseJsonFloat32.
bool NarrowNearestDouble(double d, float& out);

// Reads the JSON number that starts at p (and ends before `end`) as
// ParseJsonFloat32 reads it alone, for a reader that walks the text
// itself: sets *out and returns just past the number's last byte, which is
// the first byte that cannot continue it. Returns nullptr when no JSON
// number starts at p, when it is beyond the float range, or when it is
// longer than kMaxJsonNumberBytes (found without reading further).
// Most numbers (up to 19 significant digits, a decimal exponent within 22)
// take one multiplication or division of exact doubles; the rest go to
// ParseJsonFloat32.
const char* ScanJsonFloat32(const char* p, const char* end, float* out);

// ParseJsonFloat32 with errors as values: "json: cannot unmarshal number
// <t> into float32" beyond the float range, "json: invalid number literal"
// for text that is not a JSON number.
Result<float> ParseFloat32Number(std::string_view text);

// The error for a number beyond the float range, as above, the number
// shown as Excerpt (excerpt.h) shows outside text.
Error Float32RangeError(std::string_view t);

// The error for a number text longer than kMaxJsonNumberBytes: "json:
// number longer than 4096 bytes: <its Excerpt>".
Error NumberTooLongError(std::string_view t);

}  // namespace base
