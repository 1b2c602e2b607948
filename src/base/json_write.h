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
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Appends v in Go's float32 form. Returns false, appending nothing, when v
// is NaN or infinite.
bool AppendFloat32(std::string& out, float v);

// Appends v in Go's float64 form. Returns false, appending nothing, when v
// is NaN or infinite.
bool AppendFloat64(std::string& out, double v);

// Appends s as a quoted JSON string with Go's escaping (see above). Never
// fails: invalid UTF-8 is replaced, not refused.
void AppendString(std::string& out, std::string_view s);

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
class JsonWriter {
 public:
  JsonWriter() = default;

  // Reserves room for `bytes` of output.
  void Reserve(size_t bytes) { out_.reserve(bytes); }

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

  // True unless a value could not be written. Once false, str() is not
  // valid JSON and must not be sent; error() says why.
  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }

  // The text so far. The caller may append to it (e.g. the final '\n').
  std::string& str() { return out_; }
  const std::string& str() const { return out_; }

  // Moves the text out and resets the writer.
  std::string Take();

  // Empties the text and forgets any error; keeps the capacity.
  void Clear();

 private:
  void beginValue() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
  }
  void fail(double v);

  std::string out_;
  Error error_;
  bool need_comma_ = false;
};

}  // namespace base
