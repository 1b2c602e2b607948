#include "base/json_number.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

namespace base {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether a valid JSON number that from_chars reported out of range is
// below 1 in magnitude (so it underflowed rather than overflowed). Only the
// position of the first significant digit and the exponent matter.
bool isTinyNumber(std::string_view t) {
  size_t i = t[0] == '-' ? 1 : 0;
  long long point = 0;  // decimal exponent of the first significant digit
  bool found = false;
  long long int_digits = 0;
  for (; i < t.size() && isDigit(t[i]); ++i) {
    if (found || t[i] != '0') {
      found = true;
      ++int_digits;
    }
  }
  if (found) {
    point = int_digits - 1;
  } else if (i < t.size() && t[i] == '.') {
    long long zeros = 0;
    for (++i; i < t.size() && t[i] == '0'; ++i) ++zeros;
    point = -zeros - 1;
  }
  while (i < t.size() && t[i] != 'e' && t[i] != 'E') ++i;
  long long exp = 0;
  if (i < t.size()) {
    ++i;
    bool neg = false;
    if (t[i] == '+' || t[i] == '-') neg = t[i++] == '-';
    for (; i < t.size(); ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (t[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return point + exp < 0;
}

// from_chars accepts a superset of JSON numbers; given that it consumed
// the whole token, these are the only forms left to refuse: a missing
// integral digit, a leading zero, and a '.' without a digit after it.
bool jsonNumberShape(std::string_view t) {
  size_t i = t[0] == '-' ? 1 : 0;
  if (i >= t.size() || !isDigit(t[i])) return false;
  if (t[i] == '0' && i + 1 < t.size() && isDigit(t[i + 1])) return false;
  const void* dot = std::memchr(t.data() + i, '.', t.size() - i);
  if (dot == nullptr) return true;
  const size_t d = static_cast<size_t>(static_cast<const char*>(dot) - t.data());
  return d + 1 < t.size() && isDigit(t[d + 1]);
}

}  // namespace

bool IsJsonNumber(std::string_view t) {
  size_t i = 0;
  const size_t n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i >= n) return false;
  if (t[i] == '0') {
    ++i;
  } else if (t[i] >= '1' && t[i] <= '9') {
    while (i < n && isDigit(t[i])) ++i;
  } else {
    return false;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (i >= n || !isDigit(t[i])) return false;
    while (i < n && isDigit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= n || !isDigit(t[i])) return false;
    while (i < n && isDigit(t[i])) ++i;
  }
  return i == n;
}

Float32Status ParseJsonFloat32(std::string_view t, float& out) {
  if (t.empty()) return Float32Status::kSyntax;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), out);
  if (res.ptr != t.data() + t.size() || !jsonNumberShape(t)) {
    // Out-of-range results also leave ptr at the end; anything else that
    // stops early is not a number.
    return Float32Status::kSyntax;
  }
  if (res.ec == std::errc()) return Float32Status::kOk;
  if (res.ec == std::errc::result_out_of_range && isTinyNumber(t)) {
    out = t[0] == '-' ? -0.0f : 0.0f;
    return Float32Status::kOk;
  }
  return res.ec == std::errc::result_out_of_range ? Float32Status::kRange : Float32Status::kSyntax;
}

// Rounding d again to float gives the float nearest to the decimal value,
// as one rounding from the text would, unless d sits exactly halfway
// between two floats. Every halfway point of the normal float range is a
// double whose 29 bits below float precision read 1000...0; elsewhere
// (d not halfway) the decimal value lies on the same side of every halfway
// point as d, since those points are doubles themselves.
bool NarrowNearestDouble(double d, float& out) {
  const double a = std::fabs(d);
  if (!(a >= static_cast<double>(FLT_MIN) && a <= static_cast<double>(FLT_MAX))) return false;
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  if ((bits & 0x1FFFFFFFu) == 0x10000000u) return false;
  out = static_cast<float>(d);
  return true;
}

Result<float> ParseFloat32Number(std::string_view text) {
  float f = 0;
  switch (ParseJsonFloat32(text, f)) {
    case Float32Status::kOk: return f;
    case Float32Status::kRange: return Float32RangeError(text);
    case Float32Status::kSyntax: break;
  }
  return Error::New("json: invalid number literal");
}

Error Float32RangeError(std::string_view t) {
  return Error::New("json: cannot unmarshal number " + std::string(t) + " into float32");
}

}  // namespace base
