#include "base/json_read.h"

#include <cstring>

#include "base/json_number.h"
#include "base/utf8.h"

namespace base {
namespace {

using simdjson::ondemand::json_type;

Error jsonError(std::string_view what) { return Error::New("json: " + std::string(what)); }

// simdjson's own messages are sentences in title case; ours stay short and
// lower case like the rest of the program's.
Error fromSimdjson(simdjson::error_code err) {
  switch (err) {
    case simdjson::EMPTY:
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
      return jsonError("unexpected end of JSON input");
    case simdjson::UNESCAPED_CHARS:
      return jsonError("invalid control character in string literal");
    case simdjson::UNCLOSED_STRING:
      return jsonError("unterminated string literal");
    case simdjson::DEPTH_ERROR:
      return jsonError("exceeded max depth");
    case simdjson::CAPACITY:
    case simdjson::MEMALLOC:
      return jsonError("document too large");
    default:
      return jsonError("syntax error");
  }
}

const char* typeWord(json_type t) {
  switch (t) {
    case json_type::array: return "array";
    case json_type::object: return "object";
    case json_type::number: return "number";
    case json_type::string: return "string";
    case json_type::boolean: return "bool";
    case json_type::null: return "null";
  }
  return "value";
}

Error typeError(json_type got, std::string_view target) {
  return jsonError(std::string("cannot unmarshal ") + typeWord(got) + " into " + std::string(target));
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// simdjson's raw tokens run up to the next structural character, white
// space included.
std::string_view trimToken(std::string_view t) {
  while (!t.empty() && isSpace(t.back())) t.remove_suffix(1);
  return t;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at s[i..i+4), or -1.
int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int r = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const int h = hexValue(s[k]);
    if (h < 0) return -1;
    r = r * 16 + h;
  }
  return r;
}

void appendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Decodes the text between a string's quotes the way Go's unquote does: a
// surrogate escape that is not the first half of a valid pair becomes
// U+FFFD and the following escape is read on its own. Returns false on an
// invalid escape. Raw bytes are copied (the document's UTF-8 was made
// valid when it was opened).
bool unescapeInto(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t bs = s.find('\\', i);
    if (bs == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, bs - i));
    i = bs + 1;
    if (i >= s.size()) return false;
    const char c = s[i++];
    switch (c) {
      case '"': case '\\': case '/': out.push_back(c); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        int r = hex4(s, i);
        if (r < 0) return false;
        i += 4;
        if (r >= 0xD800 && r < 0xE000) {
          int low = -1;
          if (r < 0xDC00 && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') low = hex4(s, i + 2);
          if (low >= 0xDC00 && low < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          } else {
            r = 0xFFFD;
          }
        }
        appendUtf8(out, static_cast<uint32_t>(r));
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// Checks the escapes of a string's content without decoding it.
bool validEscapes(std::string_view s) {
  size_t i = 0;
  while ((i = s.find('\\', i)) != std::string_view::npos) {
    if (++i >= s.size()) return false;
    const char c = s[i++];
    if (c == 'u') {
      if (hex4(s, i) < 0) return false;
      i += 4;
    } else if (!std::strchr("\"\\/bfnrt", c) || c == '\0') {
      return false;
    }
  }
  return true;
}

// The content of a raw string token, without its quotes.
bool stringContent(std::string_view tok, std::string_view& content) {
  if (tok.size() < 2 || tok.front() != '"' || tok.back() != '"') return false;
  content = tok.substr(1, tok.size() - 2);
  return true;
}

// Strings must be consumed, not left for simdjson to skip: its skipping
// takes a string followed by ':' for a member name and walks on, so
// {"x":"y":[...],...} would pass as valid.
bool consumeString(JsonValue& v) {
  simdjson::ondemand::raw_json_string unused;
  return v.get_raw_json_string().get(unused) == simdjson::SUCCESS;
}

Error validateScalar(JsonValue& v, json_type t) {
  const std::string_view tok = trimToken(v.raw_json_token());
  bool ok = false;
  switch (t) {
    case json_type::number: ok = IsJsonNumber(tok); break;
    case json_type::string: {
      std::string_view content;
      ok = stringContent(tok, content) && validEscapes(content) && consumeString(v);
      break;
    }
    case json_type::boolean: ok = tok == "true" || tok == "false"; break;
    case json_type::null: ok = tok == "null"; break;
    default: break;
  }
  return ok ? Error() : jsonError("syntax error");
}

Error appendElements(simdjson::ondemand::array arr, std::vector<float>& out) {
  for (auto element : arr) {
    JsonValue v;
    if (auto err = std::move(element).get(v)) return fromSimdjson(err);
    const std::string_view raw = v.raw_json_token();
    // A number past the length limit is refused before anything reads it
    // (simdjson's reader takes time that grows faster than its length).
    if (raw.size() > kMaxJsonNumberBytes && (raw[0] == '-' || isDigit(raw[0]))) {
      const std::string_view tok = trimToken(raw);
      if (tok.size() > kMaxJsonNumberBytes) return NumberTooLongError(tok);
    }
    // simdjson's number reader follows the JSON grammar and rounds
    // correctly to double; it leaves the value unread when it fails.
    double d;
    float f;
    if (v.get_double().get(d) == simdjson::SUCCESS && NarrowNearestDouble(d, f)) {
      out.push_back(f);
      continue;
    }
    const std::string_view tok = trimToken(raw);
    const char c = tok.empty() ? '\0' : tok[0];
    if (c == '-' || isDigit(c)) {
      switch (ParseJsonFloat32(tok, f)) {
        case Float32Status::kOk: out.push_back(f); continue;
        case Float32Status::kRange: return Float32RangeError(tok);
        case Float32Status::kSyntax: return jsonError("syntax error");
      }
    }
    if (tok == "null") {
      out.push_back(0.0f);
      continue;
    }
    json_type t;
    if (v.type().get(t) || t == json_type::number || t == json_type::null) return jsonError("syntax error");
    return typeError(t, "float32");
  }
  return Error();
}

Error readElements(simdjson::ondemand::array arr, std::vector<float>& out) {
  // Collecting into a reused buffer and copying once costs one allocation
  // per vector instead of a doubling series, and each vector holds no more
  // than its elements.
  thread_local std::vector<float> scratch;
  scratch.clear();
  Error e = appendElements(arr, scratch);
  if (!e.ok()) return e;
  out.assign(scratch.begin(), scratch.end());
  if (scratch.capacity() > (1u << 20)) std::vector<float>().swap(scratch);
  return Error();
}

// Go's decoder compares keys under simple Unicode case folding (each rune
// replaced by the smallest rune of its unicode.SimpleFold orbit). The only
// non-ASCII runes that share an orbit with ASCII letters are the long s
// (S, s, U+017F) and the Kelvin sign (K, k, U+212A). The Turkish dotted and
// dotless i (U+0130, U+0131) are orbits of their own, so they match no I.
// Returns the folded ASCII letter and the rune's length, or 0 when the rune
// at s[i] is neither.
char foldSpecial(std::string_view s, size_t i, size_t* len) {
  const auto b = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  if (b(i) == 0xC5 && b(i + 1) == 0xBF) {  // U+017F long s
    *len = 2;
    return 'S';
  }
  if (b(i) == 0xE2 && b(i + 1) == 0x84 && b(i + 2) == 0xAA) {  // U+212A Kelvin
    *len = 3;
    return 'K';
  }
  return 0;
}

char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Replaces each byte that is not part of valid UTF-8 with U+FFFD, which is
// what Go's decoder makes of such bytes inside strings (outside strings
// they are syntax errors either way).
std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    char32_t rune;
    const size_t n = DecodeRune(s.substr(i), &rune);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Where the first JSON value in text ends: just past its closing bracket or
// quote, or, for a number or literal, at the first byte that cannot belong
// to it. npos when a container or string is not closed. Brackets are only
// counted here; the grammar is checked when the prefix is read.
size_t firstValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  if (i == text.size()) return std::string_view::npos;
  const char first = text[i];
  if (first != '{' && first != '[' && first != '"') {
    while (i < text.size() && !isSpace(text[i]) && !std::strchr(",:[]{}\"", text[i])) ++i;
    return i;
  }
  size_t depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0 || --depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Error JsonError(simdjson::error_code err) { return fromSimdjson(err); }

bool JsonKeyFoldEqual(std::string_view key, std::string_view name) {
  size_t i = 0;
  size_t j = 0;
  while (i < key.size() && j < name.size()) {
    const char k = key[i];
    if (static_cast<unsigned char>(k) < 0x80) {
      if (upperAscii(k) != upperAscii(name[j])) return false;
      ++i;
    } else {
      size_t len = 0;
      const char folded = foldSpecial(key, i, &len);
      if (folded == 0 || folded != upperAscii(name[j])) return false;
      i += len;
    }
    ++j;
  }
  return i == key.size() && j == name.size();
}

int MatchJsonKey(std::string_view key, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (JsonKeyFoldEqual(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

Result<std::string_view> ReadJsonKey(simdjson::ondemand::field& field, std::string* scratch) {
  // The indexer has already matched the key's quotes, so the closing quote
  // is there to be found.
  const char* const start = field.key().raw();
  const char* p = start;
  bool escaped = false;
  while (*p != '"') {
    if (*p == '\\') {
      escaped = true;
      p += 2;
    } else {
      ++p;
    }
  }
  const std::string_view raw(start, static_cast<size_t>(p - start));
  if (!escaped) return raw;
  if (!unescapeInto(raw, *scratch)) return jsonError("invalid escape in string literal");
  return std::string_view(*scratch);
}

Error ReadFloat32Array(JsonValue value, std::vector<float>& out, bool* present) {
  json_type t;
  if (auto err = value.type().get(t)) return fromSimdjson(err);
  if (t == json_type::null) {
    if (Error e = validateScalar(value, t); !e.ok()) return e;
    out.clear();
    *present = false;
    return Error();
  }
  if (t != json_type::array) return typeError(t, "[]float32");
  simdjson::ondemand::array arr;
  if (auto err = value.get_array().get(arr)) return fromSimdjson(err);
  if (Error e = readElements(arr, out); !e.ok()) return e;
  *present = true;
  return Error();
}

Error ReadFloat32Array(JsonValue value, std::optional<std::vector<float>>& out) {
  std::vector<float> v = out ? std::move(*out) : std::vector<float>();
  bool present = false;
  Error e = ReadFloat32Array(value, v, &present);
  if (!e.ok()) return e;
  if (present) {
    out = std::move(v);
  } else {
    out.reset();
  }
  return Error();
}

Error ReadFloat32Array(simdjson::ondemand::array array, std::vector<float>& out) {
  return readElements(array, out);
}

Error ReadJsonString(JsonValue value, std::string& out, bool* present) {
  json_type t;
  if (auto err = value.type().get(t)) return fromSimdjson(err);
  if (t == json_type::null) {
    if (Error e = validateScalar(value, t); !e.ok()) return e;
    if (present) *present = false;
    return Error();
  }
  if (t != json_type::string) return typeError(t, "string");
  std::string_view content;
  if (!stringContent(trimToken(value.raw_json_token()), content) || !unescapeInto(content, out) ||
      !consumeString(value)) {
    return jsonError("invalid escape in string literal");
  }
  if (present) *present = true;
  return Error();
}

Error ReadStringMap(JsonValue value, std::map<std::string, std::string>& out) {
  json_type t;
  if (auto err = value.type().get(t)) return fromSimdjson(err);
  if (t == json_type::null) {
    if (Error e = validateScalar(value, t); !e.ok()) return e;
    out.clear();
    return Error();
  }
  if (t != json_type::object) return typeError(t, "map[string]string");
  JsonObject obj;
  if (auto err = value.get_object().get(obj)) return fromSimdjson(err);
  std::string text;
  return ForEachJsonMember(obj, [&](std::string_view key, JsonValue v) -> Error {
    text.clear();
    if (Error e = ReadJsonString(v, text); !e.ok()) return e;
    out.insert_or_assign(std::string(key), text);
    return Error();
  });
}

Error SkipJsonValue(JsonValue value) {
  json_type t;
  if (auto err = value.type().get(t)) return fromSimdjson(err);
  if (t != json_type::array && t != json_type::object) return validateScalar(value, t);

  // Go counts nesting from the top of the document, so the containers that
  // hold this value take their share of the limit: a member of the root
  // object may nest kMaxJsonDepth - 1 levels deep itself.
  const int32_t depth = value.current_depth();
  const size_t outer = depth > 1 ? static_cast<size_t>(depth - 1) : 0;
  if (outer >= static_cast<size_t>(kMaxJsonDepth)) return jsonError("exceeded max depth");
  const size_t limit = static_cast<size_t>(kMaxJsonDepth) - outer;

  // An explicit stack instead of recursion: Go accepts nesting 10000 deep,
  // more than a thread's stack can be trusted with.
  struct Frame {
    bool object = false;
    bool started = false;
    simdjson::ondemand::array_iterator ai, ae;
    simdjson::ondemand::object_iterator oi, oe;
  };
  std::vector<Frame> stack;
  std::string scratch;

  // Opens a container value and pushes its frame.
  const auto open = [&](JsonValue& v, json_type type) -> Error {
    if (stack.size() >= limit) return jsonError("exceeded max depth");
    Frame f;
    if (type == json_type::array) {
      simdjson::ondemand::array arr;
      if (auto err = v.get_array().get(arr)) return fromSimdjson(err);
      if (auto err = arr.begin().get(f.ai)) return fromSimdjson(err);
      if (auto err = arr.end().get(f.ae)) return fromSimdjson(err);
    } else {
      f.object = true;
      JsonObject obj;
      if (auto err = v.get_object().get(obj)) return fromSimdjson(err);
      if (auto err = obj.begin().get(f.oi)) return fromSimdjson(err);
      if (auto err = obj.end().get(f.oe)) return fromSimdjson(err);
    }
    stack.push_back(f);
    return Error();
  };

  if (Error e = open(value, t); !e.ok()) return e;
  while (!stack.empty()) {
    Frame& f = stack.back();
    JsonValue child;
    if (f.object) {
      if (f.started) ++f.oi;
      f.started = true;
      if (!(f.oi != f.oe)) {
        stack.pop_back();
        continue;
      }
      simdjson::ondemand::field field;
      if (auto err = (*f.oi).get(field)) return fromSimdjson(err);
      Result<std::string_view> key = ReadJsonKey(field, &scratch);
      if (!key.ok()) return key.error();
      child = field.value();
    } else {
      if (f.started) ++f.ai;
      f.started = true;
      if (!(f.ai != f.ae)) {
        stack.pop_back();
        continue;
      }
      if (auto err = (*f.ai).get(child)) return fromSimdjson(err);
    }
    json_type ct;
    if (auto err = child.type().get(ct)) return fromSimdjson(err);
    if (ct == json_type::array || ct == json_type::object) {
      if (Error e = open(child, ct); !e.ok()) return e;  // f is invalid from here on
    } else if (Error e = validateScalar(child, ct); !e.ok()) {
      return e;
    }
  }
  return Error();
}

Error JsonDocument::index(simdjson::padded_string_view text) {
  // simdjson skips a leading UTF-8 byte order mark; JSON (and every client
  // that follows its grammar) does not allow one.
  if (std::string_view(text.data(), text.size()).starts_with("\xEF\xBB\xBF")) return jsonError("syntax error");
  auto err = parser_.iterate(text).get(doc_);
  if (err == simdjson::UTF8_ERROR) {
    owned_ = simdjson::padded_string(sanitizeUtf8(std::string_view(text.data(), text.size())));
    err = parser_.iterate(owned_).get(doc_);
  }
  return err ? fromSimdjson(err) : Error();
}

Error JsonDocument::Open(std::string_view text) {
  owned_ = simdjson::padded_string(text);
  return index(owned_);
}

Error JsonDocument::OpenFirstValue(std::string_view text) {
  const size_t end = firstValueEnd(text);
  if (end == std::string_view::npos) return jsonError("unexpected end of JSON input");
  return Open(text.substr(0, end));
}

Error JsonDocument::Open(simdjson::padded_string_view text) { return index(text); }

Result<json_type> JsonDocument::RootType() {
  json_type t;
  if (auto err = doc_.type().get(t)) return fromSimdjson(err);
  return t;
}

Error JsonDocument::RootObject(JsonObject& out) {
  Result<json_type> t = RootType();
  if (!t.ok()) return t.error();
  if (*t != json_type::object) return typeError(*t, "object");
  if (auto err = doc_.get_object().get(out)) return fromSimdjson(err);
  return Error();
}

Error JsonDocument::RootArray(simdjson::ondemand::array& out) {
  Result<json_type> t = RootType();
  if (!t.ok()) return t.error();
  if (*t != json_type::array) return typeError(*t, "array");
  if (auto err = doc_.get_array().get(out)) return fromSimdjson(err);
  return Error();
}

Error JsonDocument::RootNull() {
  bool is_null = false;
  if (auto err = doc_.is_null().get(is_null)) return fromSimdjson(err);
  return is_null ? Error() : jsonError("syntax error");
}

Error JsonDocument::Finish() {
  // current_location() reports OUT_OF_BOUNDS exactly when every token has
  // been consumed.
  auto loc = doc_.current_location();
  if (loc.error() == simdjson::OUT_OF_BOUNDS) return Error();
  return jsonError("invalid character after top-level value");
}

std::optional<std::vector<float>> ParseVectorDocument(std::string_view text) {
  JsonDocument doc;
  if (!doc.Open(text).ok()) return std::nullopt;
  Result<json_type> type = doc.RootType();
  if (!type.ok()) return std::nullopt;

  std::vector<float> vec;
  if (*type == json_type::object) {
    JsonObject obj;
    if (!doc.RootObject(obj).ok()) return std::nullopt;
    static constexpr std::string_view kNames[] = {"embedding"};
    bool present = false;
    const Error e = ReadJsonRecord(obj, kNames, [&](int, JsonValue v) {
      return ReadFloat32Array(v, vec, &present);
    });
    if (!e.ok() || !present || !doc.Finish().ok()) return std::nullopt;
    return vec;
  }
  if (*type == json_type::array) {
    simdjson::ondemand::array arr;
    if (!doc.RootArray(arr).ok() || !readElements(arr, vec).ok() || !doc.Finish().ok()) {
      return std::nullopt;
    }
    return vec;
  }
  return std::nullopt;
}

}  // namespace base
