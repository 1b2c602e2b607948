// JSON output, byte for byte as Go's encoding/json writes it.
//
// Everything the program prints as JSON (command results, HTTP responses)
// goes through this writer, so that clients comparing our output with the
// Go tool's see the same bytes:
//
//   - compact: no white space between tokens; the caller appends the final
//     line feed;
//   - members are written in the order the caller writes them (objects built
//     from key-value pairs must be written in ascending byte order of keys;
//     records in their field order);
//   - numbers: integers in decimal; floating-point values in the shortest
//     decimal that reads back to the same value at their own width (float32
//     for vector components, double otherwise), plain notation when the
//     magnitude is 0 or in [1e-6, 1e21), otherwise exponent notation with a
//     sign and no leading exponent zeros ("1e-7", "1.5e+21"); integral values
//     have no fraction ("2"); negative zero is "-0";
//   - strings: '"' and '\\' escaped with a backslash, \b \f \n \r \t as such
//     (Go 1.22 and later; older releases wrote \u0008 and \u000c), other
//     bytes below 0x20 as \u00XX with lower-case hex, "<" ">" "&" as \u003c
//     \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, and every byte that
//     is not part of valid UTF-8 as \ufffd;
//   - NaN and the infinities cannot be written: the writer records the error
//     "json: unsupported value: NaN" (or "+Inf", "-Inf") and the caller must
//     check ok() before using the text.
//
// Thread safety: a JsonWriter is a plain value; use one per thread. The free
// functions are pure apart from appending to the string they are given.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The longest text of a float32 and of a float64 in the form above
// ("-100000000000000000000" is 22 bytes, "-0.0000012345678901234567" 25).
inline constexpr size_t kMaxFloat32Text = 22;
inline constexpr size_t kMaxFloat64Text = 25;

// Appends v in Go's float32 form. Returns false, appending nothing, when v
// is NaN or infinite.
bool AppendFloat32(std::string& out, float v);

// Appends v in Go's float64 form. Returns false, appending nothing, when v
// is NaN or infinite.
bool AppendFloat64(std::string& out, double v);

// Appends s as a quoted JSON string with Go's escaping (see above). Never
// fails: invalid UTF-8 is replaced, not refused.
void AppendString(std::string& out, std::string_view s);

// The number of bytes AppendString appends for s, quotes and escapes
// included ("<" counts six).
size_t JsonStringBytes(std::string_view s);

// The error of a JsonWriter whose growth check found no room: "json: no
// room to grow the text". A sentinel: recognise it with Error::Is.
const Error& ErrNoRoom();

// The error Go reports for a float it cannot encode: "json: unsupported
// value: NaN", "...: +Inf" or "...: -Inf". REQUIRES: v is not finite.
Error UnsupportedFloat(double v);

// JsonWriter builds one JSON text in an internal string.
//
//   JsonWriter w;
//   w.BeginObject();
//   w.Key("dim");       w.Int(192);
//   w.Key("embedding"); w.Float32Array(vec);
//   w.EndObject();
//   if (!w.ok()) return w.error();
//   w.str() += '\n';
//
// Commas and colons are inserted automatically. The writer does not check
// nesting: the caller pairs Begin/End calls and writes a Key before each
// member value. After a value is complete, another top-level value would be
// joined with a comma; use a new writer (or Clear()) per document.
//
// A writer can count the memory its text takes as it is built: with a
// growth check set, every buffer the text is about to move into is asked
// for first, and a refusal stops the writer (see SetGrowthCheck).
class JsonWriter {
 public:
  // Called with the capacity, in bytes, of each new buffer the text is
  // about to take (the old one is freed once the text is copied over):
  // true to go ahead, false to stop.
  using GrowthCheck = std::function<bool(int64_t bytes)>;

  JsonWriter() = default;

  // From now on, asks `grow` before the text's buffer grows. Once it says
  // no, nothing more is written and the writer fails with ErrNoRoom(); what
  // it holds then is never more than what `grow` allowed. Without a check
  // the buffer grows as a std::string does.
  void SetGrowthCheck(GrowthCheck grow) { grow_ = std::move(grow); }

  // Reserves room for `bytes` of output (asking the growth check, if any).
  void Reserve(size_t bytes);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();

  // Writes a member name and its colon; the next call writes the value.
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v);
  void Null();

  // Floating-point values; NaN or an infinity records an error (see ok()).
  void Float64(double v);
  void Float32(float v);

  // An array of float32 values ("[]" when empty). Stops at, and records,
  // the first value that cannot be written.
  void Float32Array(std::span<const float> v);
  void Float64Array(std::span<const double> v);

  // Text inserted verbatim as one value. REQUIRES: json is a valid JSON
  // value written by this writer's rules.
  void Raw(std::string_view json);

  // Appends the line feed that ends a document.
  void LineFeed();

  // True unless a value could not be written. Once false, str() is not
  // valid JSON and must not be sent; error() says why.
  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }

  // The text so far. The caller may append to it (e.g. the final '\n').
  std::string& str() { return out_; }
  const std::string& str() const { return out_; }

  // Moves the text out and resets the writer.
  std::string Take();

  // Empties the text and forgets any error; keeps the capacity and the
  // growth check.
  void Clear();

 private:
  void beginValue() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
  }
  void fail(double v);
  // Whether `more` bytes may be appended: true at once without a growth
  // check or with room to spare; otherwise the buffer grows if the check
  // allows it. False once the writer has stopped.
  bool room(size_t more) {
    if (stopped_) return false;
    if (!grow_ || out_.capacity() - out_.size() >= more) return true;
    return growFor(more);
  }
  bool growFor(size_t more);
  void float32ArrayChecked(std::span<const float> v);

  std::string out_;
  Error error_;
  GrowthCheck grow_;
  bool need_comma_ = false;
  bool stopped_ = false;
};

}  // namespace base
