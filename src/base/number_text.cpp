#include "base/number_text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace base {
namespace {

char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Underscores may only separate digits, or follow a base prefix (the Go
// literal rule). `s` is the number's text, sign included.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (isDigit(s[i]) || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseUint(s, 0, 64). An overflow is reported as soon as it
// happens, before the rest of the text is looked at, as Go does.
}  // namespace

NumError ParseUint(std::string_view s, uint64_t* out) {
  *out = 0;
  if (s.empty()) return NumError::kSyntax;
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t cutoff = UINT64_MAX / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (isDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return NumError::kSyntax;
    }
    if (d >= base) return NumError::kSyntax;
    if (n >= cutoff) {
      *out = UINT64_MAX;
      return NumError::kRange;
    }
    n *= base;
    const uint64_t n1 = n + d;
    if (n1 < n) {
      *out = UINT64_MAX;
      return NumError::kRange;
    }
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) return NumError::kSyntax;
  *out = n;
  return NumError::kNone;
}

// strconv.ParseInt(s, 0, 64): on a range error *out holds the limit of the
// sign's direction, on a syntax error 0, as Go's flag leaves the variable.
NumError ParseInt(std::string_view s, int64_t* out) {
  *out = 0;
  if (s.empty()) return NumError::kSyntax;
  bool neg = false;
  std::string_view digits = s;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t un;
  const NumError err = ParseUint(digits, &un);
  if (err == NumError::kSyntax) return err;
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && un >= kCutoff) {
    *out = INT64_MAX;
    return NumError::kRange;
  }
  if (neg && un > kCutoff) {
    *out = INT64_MIN;
    return NumError::kRange;
  }
  *out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return NumError::kNone;
}

namespace {

size_t commonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  const size_t n = std::min(s.size(), prefix.size());
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != prefix[i]) return i;
  }
  return n;
}

// "inf", "infinity" (optionally signed) and "nan", any case, as the whole
// text.
bool parseSpecial(std::string_view s, double* out) {
  if (s.empty()) return false;
  size_t sign_len = 0;
  double sign = 1;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    sign_len = 1;
  } else if (s.size() == 3 && commonPrefixLenIgnoreCase(s, "nan") == 3) {
    *out = std::nan("");
    return true;
  }
  const std::string_view rest = s.substr(sign_len);
  const size_t n = commonPrefixLenIgnoreCase(rest, "infinity");
  if ((n == 3 || n == 8) && n == rest.size()) {
    *out = sign * HUGE_VAL;
    return true;
  }
  return false;
}

}  // namespace

// strconv.ParseFloat(s, 64). The text is checked against Go's grammar here;
// the conversion itself (correctly rounded, like Go's) is left to strtod,
// given a cleaned copy without underscores and with the exponent clamped
// the way Go clamps it.
NumError ParseFloat(std::string_view s, double* out) {
  *out = 0;
  if (parseSpecial(s, out)) return NumError::kNone;
  std::string clean;
  clean.reserve(s.size() + 8);
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    clean += "0x";
    i += 2;
  }
  bool underscores = false, saw_dot = false, saw_digits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
      clean += c;
    } else if (isDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw_digits = true;
      clean += c;
    } else {
      break;
    }
  }
  if (!saw_digits) return NumError::kSyntax;
  const char exp_char = hex ? 'p' : 'e';
  if (i < s.size() && lower(s[i]) == exp_char) {
    ++i;
    if (i >= s.size()) return NumError::kSyntax;
    char exp_sign = '+';
    if (s[i] == '+' || s[i] == '-') exp_sign = s[i++];
    if (i >= s.size() || !isDigit(s[i])) return NumError::kSyntax;
    // Go stops accumulating at 10000, far beyond any finite double either
    // way; keeping its clamp keeps absurd inputs agreeing with it.
    int e = 0;
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
      } else if (e < 10000) {
        e = e * 10 + (s[i] - '0');
      }
    }
    clean += exp_char;
    clean += exp_sign;
    clean += std::to_string(e);
  } else if (hex) {
    return NumError::kSyntax;  // a hexadecimal float needs its p exponent
  }
  if (i != s.size()) return NumError::kSyntax;
  if (underscores && !underscoreOK(s)) return NumError::kSyntax;

  // strtod reads '.' as the decimal point because the program never leaves
  // the "C" locale. It reports underflow too; Go rounds to zero or a
  // subnormal quietly and only reports overflow.
  const double v = std::strtod(clean.c_str(), nullptr);
  *out = v;
  if (std::isinf(v)) return NumError::kRange;
  return NumError::kNone;
}

}  // namespace base
