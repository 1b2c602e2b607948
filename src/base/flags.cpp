/*
 * Implements FlagSet: each defining function keeps the value in a deque of its type and records
 * under the flag's name its kind, help, default as listed and an untyped pointer to the value.
 * Parse copies the arguments and calls parseOne until one reports done or an error; each call
 * consumes one flag, plus its value argument when that comes separately, by advancing next_. Every
 * failure goes through fail, which writes the message and the usage listing before returning the
 * message as the error. formatFloat gives the listing's text for a Float64 default.
 */
#include "base/flags.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <string_view>
#include <system_error>

#include "base/number_text.h"
#include "base/quote.h"

namespace base {
namespace {

// The texts of Go's flag package for a rejected number.
const char* numErrorText(NumError e) {
  return e == NumError::kRange ? "value out of range" : "parse error";
}

// Unrecognised text also leaves *out false, and only the return value tells it from a false
// spelling, so an invalid "-switch=x" sets the switch to false before Parse fails.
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
  // Without a precision, scientific to_chars gives the shortest digits that read back to v: 0.003
  // becomes "3e-03", so digits is "3" and exp is -3.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // A '+' is skipped because from_chars does not accept it; a '-' is read as part of the number.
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
    // The exponent keeps at least two digits: 1e-7 gives "1e-07" and 1e6 gives "1e+06".
    if (abs_exp < 10) out += '0';
    out += std::to_string(abs_exp);
    return out;
  }
  const int dp = exp + 1;  // digits before the decimal point
  // For 0.003 dp is -2, so two zeros follow "0." to give "0.003"; for 1500 (digits "15", exp 3) dp
  // is 4 and two zeros are appended; for 1234.5 the point goes after four of the digits "12345".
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
  // def is copied into its storage before it is moved into define, so this order keeps both the
  // value and the listing text.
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
  // The consumed arguments are erased even after an error, so Args() then starts at the first
  // argument parseOne did not consume.
  args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(next_));
  next_ = 0;
  return err;
}

Error FlagSet::parseOne(bool* done) {
  *done = true;
  if (next_ >= args_.size()) return Error();
  const std::string& s = args_[next_];
  // An empty argument, one not starting with '-', or a lone "-" ends parsing without being
  // consumed, so it stays in Args().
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
  // The search starts after the first byte, which cannot be '='; "-a=b=c" gives the value "b=c",
  // and "-a=" gives an empty value that a text flag accepts and a switch rejects.
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }

  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    // The table is searched first, so a flag defined as "h" or "help" parses like any other.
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
    // A non-switch takes the next argument whatever it looks like: "-name -x" gives the value
    // "-x".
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
        err = ParseInt(value, static_cast<int64_t*>(flag.value));
        break;
      case Kind::kFloat:
        err = ParseFloat(value, static_cast<double*>(flag.value));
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

void FlagSet::Unlist(const std::string& name) {
  if (auto it = flags_.find(name); it != flags_.end()) it->second.listed = false;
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
    if (!flag.listed) continue;
    std::string line = "  -" + name;
    std::string kind;
    std::string help = flag.help;
    // Only the first back-quoted pair counts: "read from `file`" gives the kind "file" and the
    // help "read from file"; a lone back-quote is shown as it is.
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
    // The default text is compared with its kind's zero text, the array being indexed in Kind's
    // order; a Float64 default of 0 prints "0" and is left out, while -0 prints "-0" and is shown.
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
