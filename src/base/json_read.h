// JSON input on simdjson's On-Demand API, with the decoding rules of Go's
// encoding/json that our clients and files rely on:
//
//   - object members are matched to the expected names exactly first,
//     otherwise under Go's simple Unicode case folding (ASCII letters, plus
//     the Kelvin sign U+212A and long s U+017F, which fold onto k and s; the
//     Turkish dotted and dotless i U+0130/U+0131 fold onto no ASCII letter,
//     so they match nothing); members with other names are
//     ignored, but must still be well-formed JSON;
//   - when a member occurs twice, both occurrences are read in order, so the
//     later one wins (callers that accumulate, like a map, keep both);
//   - each float32 is converted once, from the number's decimal text, to the
//     nearest float; a number beyond the float range fails the read, a tiny
//     one becomes 0 (keeping its sign) or the nearest subnormal; a number
//     text longer than kMaxJsonNumberBytes (json_number.h) fails the read
//     before it is converted;
//   - a null element of a number array reads as 0; a null member makes an
//     array or map target absent (empty) and leaves a string unchanged; any
//     other type mismatch fails the read;
//   - strings are unescaped as Go does: a lone UTF-16 surrogate escape and
//     each byte of invalid UTF-8 become U+FFFD.
//
// Differences from Go that callers should know: error texts are our own
// ("json: ..."), not Go's. The nesting limit kMaxJsonDepth (Go's 10000) is
// counted, as Go counts it, from the top of the document: the root object
// or array is level 1.
//
// Usage, for a record {"a":[...], "mean":[...]|null}:
//
//   JsonDocument doc;
//   if (Error e = doc.Open(body); !e.ok()) return e;
//   simdjson::ondemand::object obj;
//   if (Error e = doc.RootObject(obj); !e.ok()) return e;
//   static constexpr std::string_view kNames[] = {"a", "mean"};
//   Error e = ReadJsonRecord(obj, kNames, [&](int field, JsonValue v) {
//     return ReadFloat32Array(v, field == 0 ? a : mean);
//   });
//   if (e.ok()) e = doc.Finish();
//
// Values handed to callbacks are positioned in the document; a callback
// must read its value completely, with one of the readers below or with
// SkipJsonValue, before it returns success. (simdjson's own skipping of an
// unread value checks too little: it would take {"x":"y":1} for valid.)
//
// Thread safety: a JsonDocument and the values taken from it belong to one
// thread. The free functions share no state between threads.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "base/error.h"

namespace base {

using JsonValue = simdjson::ondemand::value;
using JsonObject = simdjson::ondemand::object;

// The largest JSON text simdjson can index (its own limit, just under 4 GiB).
inline constexpr size_t kMaxJsonBytes = simdjson::SIMDJSON_MAXSIZE_BYTES;

// Deepest nesting of arrays and objects accepted (Go's limit).
inline constexpr int kMaxJsonDepth = 10000;

// The Error for a simdjson failure code, in our wording ("json: syntax
// error", "json: unexpected end of JSON input", ...).
Error JsonError(simdjson::error_code err);

// True when key matches name under Go's case folding (see above).
// REQUIRES: name is ASCII.
bool JsonKeyFoldEqual(std::string_view key, std::string_view name);

// The index in names of the member name key selects: an exact match first,
// otherwise the first name equal under case folding; -1 when none.
// REQUIRES: every name is ASCII.
int MatchJsonKey(std::string_view key, std::span<const std::string_view> names);

// The member name of a field, unescaped. Without escapes it points into the
// document; otherwise it is decoded into *scratch and points there.
Result<std::string_view> ReadJsonKey(simdjson::ondemand::field& field, std::string* scratch);

// Reads a value that must be null or an array of numbers (null elements
// read as 0). On null, *out is set to nullopt (absent); on an array, *out
// holds its elements (possibly none). On failure *out is unspecified.
Error ReadFloat32Array(JsonValue value, std::optional<std::vector<float>>& out);

// The same into a plain vector: null clears it and sets *present to false;
// an array fills it and sets *present to true. Reuses out's capacity.
Error ReadFloat32Array(JsonValue value, std::vector<float>& out, bool* present);

// The elements of an array already opened (e.g. JsonDocument::RootArray),
// by the same rules, replacing *out.
Error ReadFloat32Array(simdjson::ondemand::array array, std::vector<float>& out);

// Reads a value that must be a string or null. A string replaces *out and
// sets *present (when given) to true; null leaves *out alone and sets
// *present to false.
Error ReadJsonString(JsonValue value, std::string& out, bool* present = nullptr);

// Reads a value that must be null or an object whose member values are all
// strings or null (null reads as ""), into *out: entries are added, a name
// read again keeps its later value. Null empties *out, so a later null
// member undoes what an earlier one filled in. Any other member type fails
// the whole read.
Error ReadStringMap(JsonValue value, std::map<std::string, std::string>& out);

// Checks that value is well-formed JSON (strings, numbers and literals
// included) and moves past it.
Error SkipJsonValue(JsonValue value);

// Visits every member of obj: fn(std::string_view key, JsonValue value)
// returns an Error; the first failure stops the walk and is returned.
// REQUIRES: on success fn has read the value completely (see above).
template <typename Fn>
Error ForEachJsonMember(JsonObject obj, Fn&& fn) {
  std::string scratch;
  for (auto member : obj) {
    simdjson::ondemand::field field;
    if (auto err = std::move(member).get(field)) return JsonError(err);
    Result<std::string_view> key = ReadJsonKey(field, &scratch);
    if (!key.ok()) return key.error();
    if (Error e = fn(*key, field.value()); !e.ok()) return e;
  }
  return Error();
}

// Reads obj as a record whose member names are names: for every member
// whose name selects one (MatchJsonKey), fn(int index, JsonValue value) is
// called, in document order, so repeated members are seen repeatedly;
// other members are validated and skipped. The first error is returned.
template <typename Fn>
Error ReadJsonRecord(JsonObject obj, std::span<const std::string_view> names, Fn&& fn) {
  return ForEachJsonMember(obj, [&](std::string_view key, JsonValue value) -> Error {
    const int index = MatchJsonKey(key, names);
    if (index < 0) return SkipJsonValue(value);
    return fn(index, value);
  });
}

// One parsed JSON text and the parser that indexed it. Open() indexes the
// whole text (and checks its UTF-8 and string lexing); values are then read
// on demand from doc() or the Root* accessors; Finish() checks that nothing
// but white space follows the first value.
//
// Texts holding invalid UTF-8 inside strings are accepted, as Go accepts
// them: those bytes are replaced by U+FFFD in a private copy first.
class JsonDocument {
 public:
  JsonDocument() = default;
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;

  // Copies text into a padded buffer owned by this document and indexes it.
  // Fails on empty input and on text simdjson cannot index.
  Error Open(std::string_view text);

  // Like Open, but only the first JSON value of text counts, as with Go's
  // json.Decoder: whatever follows it is ignored, even if it is not JSON.
  // Fails when the first value does not end within text.
  Error OpenFirstValue(std::string_view text);

  // Indexes text in place, without copying.
  // REQUIRES: text.padding() >= simdjson::SIMDJSON_PADDING, and the buffer
  // outlives every value read from this document.
  Error Open(simdjson::padded_string_view text);

  // The document; valid after a successful Open until the next Open.
  simdjson::ondemand::document& doc() { return doc_; }

  // The kind of the top-level value, or an error for malformed input.
  Result<simdjson::ondemand::json_type> RootType();

  // The top-level value as an object or array; fails on another type.
  Error RootObject(JsonObject& out);
  Error RootArray(simdjson::ondemand::array& out);

  // Reads a top-level null (RootType() said null): fails unless the value
  // is exactly the literal null. A scalar document has no JsonValue, so
  // this is the only way to consume one.
  Error RootNull();

  // After the top-level value has been read completely: fails unless only
  // white space follows it.
  Error Finish();

 private:
  Error index(simdjson::padded_string_view text);

  simdjson::ondemand::parser parser_;
  simdjson::padded_string owned_;
  simdjson::ondemand::document doc_;
};

// Reads a JSON vector document: an object whose member "embedding" (matched
// as above) is an array of numbers, or a bare array of numbers. Either may
// be empty. Returns nullopt when the text is not exactly one such JSON value
// (white space around it allowed): malformed JSON, another top-level type,
// an "embedding" member that is missing, null, or holds anything but
// numbers and nulls, or a number beyond the float32 range.
std::optional<std::vector<float>> ParseVectorDocument(std::string_view text);

}  // namespace base
