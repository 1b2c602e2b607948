#include "base/flags.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "base/quote.h"

namespace base {
namespace {

// Why a value was rejected; the texts are those of Go's flag package.
enum class NumError { kNone, kSyntax, kRange };

const char* numErrorText(NumError e) {
  return e == NumError::kRange ? "value out of range" : "parse error";
}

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
NumError parseUint(std::string_view s, uint64_t* out) {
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
NumError parseInt(std::string_view s, int64_t* out) {
  *out = 0;
  if (s.empty()) return NumError::kSyntax;
  bool neg = false;
  std::string_view digits = s;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t un;
  const NumError err = parseUint(digits, &un);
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

// strconv.ParseFloat(s, 64). The text is checked against Go's grammar here;
// the conversion itself (correctly rounded, like Go's) is left to strtod,
// given a cleaned copy without underscores and with the exponent clamped
// the way Go clamps it.
NumError parseFloat(std::string_view s, double* out) {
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

bool parseBool(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    *out = true;
    return true;
  }
  *out = false;
  return s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False";
}

// strconv.FormatFloat(v, 'g', -1, 64): shortest digits that read back to
// `v`, exponent form when the decimal exponent is below -4 or at least 6.
std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  if (v == 0) return out + "0";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);
  const int nd = static_cast<int>(digits.size());
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int abs_exp = exp < 0 ? -exp : exp;
    if (abs_exp < 10) out += '0';
    out += std::to_string(abs_exp);
    return out;
  }
  const int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(dp));
    out += '.';
    out.append(digits, static_cast<size_t>(dp));
  }
  return out;
}

}  // namespace

const Error& ErrHelp() {
  static const Error kErr = Error::New("flag: help requested");
  return kErr;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::SetOutput(std::string* sink) { sink_ = sink; }

// Standard error is reached through stdio rather than iostreams: a program
// that merely parses flags should not pay for initialising the streams.
void FlagSet::write(std::string_view text) const {
  if (sink_ != nullptr) {
    sink_->append(text);
  } else {
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
  }
}

void FlagSet::define(std::string name, Kind kind, std::string help, std::string def_text,
                     void* value) {
  flags_.insert_or_assign(std::move(name), Flag{kind, std::move(help), std::move(def_text), value});
}

std::string* FlagSet::String(std::string name, std::string def, std::string help) {
  std::string* p = &strings_.emplace_back(def);
  define(std::move(name), Kind::kString, std::move(help), std::move(def), p);
  return p;
}

int64_t* FlagSet::Int(std::string name, int64_t def, std::string help) {
  int64_t* p = &ints_.emplace_back(def);
  define(std::move(name), Kind::kInt, std::move(help), std::to_string(def), p);
  return p;
}

double* FlagSet::Float64(std::string name, double def, std::string help) {
  double* p = &floats_.emplace_back(def);
  define(std::move(name), Kind::kFloat, std::move(help), formatFloat(def), p);
  return p;
}

bool* FlagSet::Bool(std::string name, bool def, std::string help) {
  bool* p = &bools_.emplace_back(def);
  define(std::move(name), Kind::kBool, std::move(help), def ? "true" : "false", p);
  return p;
}

Error FlagSet::fail(const std::string& message) {
  write(message + '\n');
  Usage();
  return Error::New(message);
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  next_ = 0;
  Error err;
  bool done = false;
  while (!done && err.ok()) err = parseOne(&done);
  args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(next_));
  next_ = 0;
  return err;
}

Error FlagSet::parseOne(bool* done) {
  *done = true;
  if (next_ >= args_.size()) return Error();
  const std::string& s = args_[next_];
  if (s.size() < 2 || s[0] != '-') return Error();
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      ++next_;
      return Error();
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);

  ++next_;
  bool has_value = false;
  std::string value;
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }

  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      Usage();
      return ErrHelp();
    }
    return fail("flag provided but not defined: -" + name);
  }
  const Flag& flag = it->second;

  if (flag.kind == Kind::kBool) {
    if (!has_value) {
      *static_cast<bool*>(flag.value) = true;
    } else if (!parseBool(value, static_cast<bool*>(flag.value))) {
      return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
    }
  } else {
    if (!has_value && next_ < args_.size()) {
      value = args_[next_++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    NumError err = NumError::kNone;
    switch (flag.kind) {
      case Kind::kString:
        *static_cast<std::string*>(flag.value) = value;
        break;
      case Kind::kInt:
        err = parseInt(value, static_cast<int64_t*>(flag.value));
        break;
      case Kind::kFloat:
        err = parseFloat(value, static_cast<double*>(flag.value));
        break;
      case Kind::kBool:
        break;
    }
    if (err != NumError::kNone) {
      return fail("invalid value " + Quote(value) + " for flag -" + name + ": " + numErrorText(err));
    }
  }
  *done = false;
  return Error();
}

void FlagSet::Usage() const {
  if (name_.empty()) {
    write("Usage:\n");
  } else {
    write("Usage of " + name_ + ":\n");
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    std::string kind;
    std::string help = flag.help;
    const size_t open = help.find('`');
    const size_t close = open == std::string::npos ? open : help.find('`', open + 1);
    if (close != std::string::npos) {
      kind = help.substr(open + 1, close - open - 1);
      help.erase(close, 1);
      help.erase(open, 1);
    } else {
      switch (flag.kind) {
        case Kind::kString: kind = "string"; break;
        case Kind::kInt: kind = "int"; break;
        case Kind::kFloat: kind = "float"; break;
        case Kind::kBool: break;
      }
    }
    if (!kind.empty()) line += " " + kind;
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : help) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    static constexpr const char* kZero[] = {"", "0", "0", "false"};  // by Kind
    if (flag.def_text != kZero[static_cast<int>(flag.kind)]) {
      line += " (default ";
      line += flag.kind == Kind::kString ? Quote(flag.def_text) : flag.def_text;
      line += ")";
    }
    line += "\n";
    write(line);
  }
}

}  // namespace base
