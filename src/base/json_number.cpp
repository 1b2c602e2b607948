#include "base/json_number.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#include "base/excerpt.h"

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

// Whether the 8 bytes at p are all ASCII digits, and their value.
static bool eightDigits(const char* p, uint32_t* value) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if ((((v & 0xF0F0F0F0F0F0F0F0) | (((v + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4))) !=
      0x3333333333333333) {
    return false;
  }
  v = ((v & 0x0F0F0F0F0F0F0F0F) * 2561) >> 8;
  v = ((v & 0x00FF00FF00FF00FF) * 6553601) >> 16;
  *value = static_cast<uint32_t>(((v & 0x0000FFFF0000FFFF) * 42949672960001) >> 32);
  return true;
}

const char* ScanJsonFloat32(const char* p, const char* end, float* out) {
  // Powers of ten a double holds exactly.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* const start = p;
  // A number longer than the limit is found by reading one byte past it,
  // never the whole of it.
  if (static_cast<size_t>(end - p) > kMaxJsonNumberBytes) end = p + kMaxJsonNumberBytes + 1;
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  if (p == end || !isDigit(*p)) return nullptr;
  // Every digit goes into the mantissa; it is exact while there are at
  // most 19 of them (leading zeros included), else the slow way decides.
  uint64_t mantissa = 0;
  const char* const integer = p;
  if (*p == '0') {
    ++p;
  } else {
    while (p != end && isDigit(*p)) mantissa = mantissa * 10 + static_cast<unsigned>(*p++ - '0');
  }
  size_t digits = static_cast<size_t>(p - integer);
  int64_t exponent = 0;
  if (p != end && *p == '.') {
    ++p;
    const char* const fraction = p;
    uint32_t eight;
    while (end - p >= 8 && eightDigits(p, &eight)) {
      mantissa = mantissa * 100000000 + eight;
      p += 8;
    }
    while (p != end && isDigit(*p)) mantissa = mantissa * 10 + static_cast<unsigned>(*p++ - '0');
    if (p == fraction) return nullptr;
    digits += static_cast<size_t>(p - fraction);
    exponent = -static_cast<int64_t>(p - fraction);
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool minus = false;
    if (p != end && (*p == '+' || *p == '-')) minus = *p++ == '-';
    if (p == end || !isDigit(*p)) return nullptr;
    int64_t e = 0;
    while (p != end && isDigit(*p)) {
      if (e < 1'000'000) e = e * 10 + (*p - '0');
      ++p;
    }
    exponent += minus ? -e : e;
  }
  if (static_cast<size_t>(p - start) > kMaxJsonNumberBytes) return nullptr;
  if (digits <= 19) {
    if (mantissa == 0) {
      *out = negative ? -0.0f : 0.0f;
      return p;
    }
    // One rounding of exact operands gives the double nearest the value.
    if (mantissa <= (uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
      double d = static_cast<double>(mantissa);
      d = exponent < 0 ? d / kPow10[-exponent] : d * kPow10[exponent];
      if (NarrowNearestDouble(negative ? -d : d, *out)) return p;
    }
  }
  return ParseJsonFloat32(std::string_view(start, static_cast<size_t>(p - start)), *out) == Float32Status::kOk
             ? p
             : nullptr;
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
  return Error::New("json: cannot unmarshal number " + Excerpt(t) + " into float32");
}

Error NumberTooLongError(std::string_view t) {
  return Error::New("json: number longer than " + std::to_string(kMaxJsonNumberBytes) + " bytes: " + Excerpt(t));
}

}  // namespace base
