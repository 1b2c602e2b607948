#include "base/json_write.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <type_traits>

#include "base/utf8.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Longest text formatFloat produces: a sign, 17 significant digits, a point
// and either up to 6 leading fraction zeros ("-0.0000012345678901234567") or
// an exponent ("e-308"); 21 integral digits at most in plain notation.
constexpr size_t kFloatBuf = 48;
static_assert(kMaxFloat32Text <= kFloatBuf && kMaxFloat64Text <= kFloatBuf);

// Writes v the way Go's encoding/json floatEncoder does and returns the
// length. std::to_chars in fixed format is not usable directly: for large
// values it prints the exact binary value (123456789012345683968) where Go
// pads the shortest digits with zeros (123456789012345680000). So the
// shortest digits come from the scientific form and are laid out here.
// REQUIRES: v is finite.
template <typename T>
size_t formatFloat(char* buf, T v) {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);

  const T abs = std::fabs(v);
  // Below 2^24 (float) or 2^53 (double) every value's integral part is
  // exact, and to_chars' fixed form is then the shortest digits laid out
  // plainly, the same text the layout below produces (checked over tens
  // of millions of values) at half the cost.
  constexpr T kExactLimit = std::is_same_v<T, float> ? T(16777216.0) : T(9007199254740992.0);
  if (abs >= static_cast<T>(1e-6) && abs < kExactLimit) {
    return static_cast<size_t>(std::to_chars(buf, buf + kFloatBuf, v, std::chars_format::fixed).ptr - buf);
  }

  char sci[40];
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const size_t n = static_cast<size_t>(res.ptr - sci);

  // The thresholds are compared at the value's own width, as Go does
  // (float32(abs) < 1e-6 compares against float32(1e-6)).
  const bool exp_form = abs != 0 && (abs < static_cast<T>(1e-6) || abs >= static_cast<T>(1e21));
  if (exp_form) {
    std::memcpy(buf, sci, n);
    // "e-07" -> "e-7"; positive exponents here are >= 21 and never padded.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      return n - 1;
    }
    return n;
  }

  // Split "[-]d[.ddd]e±XX" into sign, digits and decimal exponent.
  const char* p = sci;
  const char* end = sci + n;
  char* o = buf;
  if (*p == '-') *o++ = *p++;
  char digits[24];
  int nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  ++p;  // 'e'
  const bool neg_exp = *p == '-';
  ++p;
  int exp10 = 0;
  while (p < end) exp10 = exp10 * 10 + (*p++ - '0');
  if (neg_exp) exp10 = -exp10;

  const int point = exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < -point; ++i) *o++ = '0';
    std::memcpy(o, digits, static_cast<size_t>(nd));
    o += nd;
  } else if (point >= nd) {
    std::memcpy(o, digits, static_cast<size_t>(nd));
    o += nd;
    for (int i = nd; i < point; ++i) *o++ = '0';
  } else {
    std::memcpy(o, digits, static_cast<size_t>(point));
    o += point;
    *o++ = '.';
    std::memcpy(o, digits + point, static_cast<size_t>(nd - point));
    o += nd - point;
  }
  return static_cast<size_t>(o - buf);
}

// Bytes that pass through a string unchanged: printable ASCII other than
// the quote, the backslash and the three HTML characters. DEL (0x7f) is
// passed through, as Go does.
struct SafeTable {
  bool safe[256] = {};
  constexpr SafeTable() {
    for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
    safe[static_cast<unsigned char>('"')] = false;
    safe[static_cast<unsigned char>('\\')] = false;
    safe[static_cast<unsigned char>('<')] = false;
    safe[static_cast<unsigned char>('>')] = false;
    safe[static_cast<unsigned char>('&')] = false;
  }
};
constexpr SafeTable kSafe;

}  // namespace

bool AppendFloat32(std::string& out, float v) {
  if (!std::isfinite(v)) return false;
  char buf[kFloatBuf];
  out.append(buf, formatFloat(buf, v));
  return true;
}

bool AppendFloat64(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[kFloatBuf];
  out.append(buf, formatFloat(buf, v));
  return true;
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (kSafe.safe[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, sizeof esc);
        }
      }
      start = ++i;
      continue;
    }
    char32_t rune;
    const size_t len = DecodeRune(s.substr(i), &rune);
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.data() + start, i - start);
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

size_t JsonStringBytes(std::string_view s) {
  // The same walk as AppendString, counting instead of writing.
  size_t n = 2;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (kSafe.safe[c]) {
      ++n;
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': n += 2; break;
        default: n += 6;
      }
      ++i;
      continue;
    }
    char32_t rune;
    const size_t len = DecodeRune(s.substr(i), &rune);
    if (len == 0) {
      n += 6;
      ++i;
      continue;
    }
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      n += 6;
    } else {
      n += len;
    }
    i += len;
  }
  return n;
}

const Error& ErrNoRoom() {
  static const Error kErr = Error::New("json: no room to grow the text");
  return kErr;
}

Error UnsupportedFloat(double v) {
  const char* what = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  return Error::New(std::string("json: unsupported value: ") + what);
}

bool JsonWriter::growFor(size_t more) {
  // Doubling, as std::string grows, keeps the number of copies small; what
  // each new buffer takes is what is asked for.
  const size_t want = std::max(out_.size() + more, 2 * out_.capacity());
  if (!grow_(static_cast<int64_t>(want))) {
    stopped_ = true;
    error_ = ErrNoRoom();
    return false;
  }
  out_.reserve(want);
  return true;
}

void JsonWriter::Reserve(size_t bytes) {
  if (bytes <= out_.capacity() || stopped_) return;
  if (grow_ && !grow_(static_cast<int64_t>(bytes))) {
    stopped_ = true;
    error_ = ErrNoRoom();
    return;
  }
  out_.reserve(bytes);
}

void JsonWriter::BeginObject() {
  if (!room(2)) return;
  beginValue();
  out_.push_back('{');
  need_comma_ = false;
}

void JsonWriter::EndObject() {
  if (!room(1)) return;
  out_.push_back('}');
  need_comma_ = true;
}

void JsonWriter::BeginArray() {
  if (!room(2)) return;
  beginValue();
  out_.push_back('[');
  need_comma_ = false;
}

void JsonWriter::EndArray() {
  if (!room(1)) return;
  out_.push_back(']');
  need_comma_ = true;
}

void JsonWriter::Key(std::string_view key) {
  if (grow_ && !room(2 + JsonStringBytes(key))) return;
  if (need_comma_) out_.push_back(',');
  AppendString(out_, key);
  out_.push_back(':');
  need_comma_ = false;
}

void JsonWriter::String(std::string_view s) {
  if (grow_ && !room(1 + JsonStringBytes(s))) return;
  beginValue();
  AppendString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  if (!room(1 + static_cast<size_t>(res.ptr - buf))) return;
  beginValue();
  out_.append(buf, res.ptr);
}

void JsonWriter::Uint(uint64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  if (!room(1 + static_cast<size_t>(res.ptr - buf))) return;
  beginValue();
  out_.append(buf, res.ptr);
}

void JsonWriter::Bool(bool v) {
  if (!room(6)) return;
  beginValue();
  out_.append(v ? "true" : "false");
}

void JsonWriter::Null() {
  if (!room(5)) return;
  beginValue();
  out_.append("null");
}

void JsonWriter::fail(double v) {
  if (error_.ok()) error_ = UnsupportedFloat(v);
}

void JsonWriter::Float64(double v) {
  if (!room(1 + kMaxFloat64Text)) return;
  beginValue();
  if (!AppendFloat64(out_, v)) fail(v);
}

void JsonWriter::Float32(float v) {
  if (!room(1 + kMaxFloat32Text)) return;
  beginValue();
  if (!AppendFloat32(out_, v)) fail(v);
}

void JsonWriter::Float32Array(std::span<const float> v) {
  // Each component takes at most kMaxFloat32Text bytes plus a comma.
  const size_t worst = 3 + v.size() * (kMaxFloat32Text + 1);
  if (grow_ && out_.capacity() - out_.size() < worst) {
    float32ArrayChecked(v);
    return;
  }
  if (stopped_) return;
  beginValue();
  // Growing once up front and trimming afterwards keeps the loop free of
  // reallocation.
  const size_t base = out_.size();
  out_.resize(base + worst);
  char* const start = out_.data() + base;
  char* o = start;
  *o++ = '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (!std::isfinite(v[i])) {
      fail(v[i]);
      break;
    }
    if (i != 0) *o++ = ',';
    o += formatFloat(o, v[i]);
  }
  *o++ = ']';
  out_.resize(base + static_cast<size_t>(o - start));
}

void JsonWriter::float32ArrayChecked(std::span<const float> v) {
  // Near the end of the room the text has, component by component, so that
  // a vector asks for the bytes it writes rather than for its worst case.
  if (!room(2)) return;
  beginValue();
  out_.push_back('[');
  char buf[kFloatBuf];
  for (size_t i = 0; i < v.size(); ++i) {
    if (!std::isfinite(v[i])) {
      fail(v[i]);
      break;
    }
    const size_t n = formatFloat(buf, v[i]);
    if (!room(n + 2)) return;
    if (i != 0) out_.push_back(',');
    out_.append(buf, n);
  }
  if (!room(1)) return;
  out_.push_back(']');
}

void JsonWriter::Float64Array(std::span<const double> v) {
  BeginArray();
  for (double x : v) {
    Float64(x);
    if (!ok()) break;
  }
  EndArray();
}

void JsonWriter::Raw(std::string_view json) {
  if (!room(1 + json.size())) return;
  beginValue();
  out_.append(json);
}

void JsonWriter::LineFeed() {
  if (!room(1)) return;
  out_.push_back('\n');
}

std::string JsonWriter::Take() {
  std::string s = std::move(out_);
  Clear();
  out_.clear();
  return s;
}

void JsonWriter::Clear() {
  out_.clear();
  error_ = Error();
  need_comma_ = false;
  stopped_ = false;
}

}  // namespace base
