#include "api/media.h"

#include <map>

#include "base/excerpt.h"
#include "base/trim.h"
#include "base/utf8.h"
#include "speaker/wav.h"

namespace api {
namespace {

// RFC 2045 tspecials.
bool isTSpecial(char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return true;
    default:
      return false;
  }
}

bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && !isTSpecial(c);
}

void lowerASCII(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// The media type lowered as Go's strings.ToLower lowers it. Only ASCII
// letters can make a token, and the only other runes whose lower case is
// an ASCII letter are the capital I with dot above (U+0130, lowered to i)
// and the Kelvin sign (U+212A, lowered to k); every other non-ASCII rune
// stays non-ASCII and so spoils the token either way.
std::string lowerMediaType(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t r = 0;
    const size_t n = base::DecodeRune(s, &r);
    if (n > 1 && (r == 0x130 || r == 0x212A)) {
      out.push_back(r == 0x130 ? 'i' : 'k');
    } else {
      const size_t keep = n == 0 ? 1 : n;
      out.append(s.substr(0, keep));
    }
    s.remove_prefix(n == 0 ? 1 : n);
  }
  lowerASCII(out);
  return out;
}

// Splits the longest token off the front of v.
std::string_view consumeToken(std::string_view& v) {
  size_t n = 0;
  while (n < v.size() && isTokenChar(v[n])) ++n;
  const std::string_view tok = v.substr(0, n);
  v.remove_prefix(n);
  return tok;
}

// A token or a quoted string off the front of v, as Go's consumeValue:
// returns the value and what follows it; on failure "" and v unchanged.
std::string_view consumeValue(std::string_view v, std::string& value) {
  value.clear();
  if (v.empty()) return v;
  if (v[0] != '"') {
    std::string_view rest = v;
    value.assign(consumeToken(rest));
    return rest;
  }
  for (size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') return v.substr(i + 1);
    if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
      value.push_back(v[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') break;
    value.push_back(c);
  }
  value.clear();  // no closing quote
  return v;
}

// One "; name=value" off the front of v. False (v unchanged) when v does
// not start with a well-formed parameter.
bool consumeParam(std::string_view& v, std::string& name, std::string& value) {
  std::string_view rest = base::TrimLeftSpace(v);
  if (rest.empty() || rest[0] != ';') return false;
  rest = base::TrimLeftSpace(rest.substr(1));
  name.assign(consumeToken(rest));
  lowerASCII(name);
  if (name.empty()) return false;
  rest = base::TrimLeftSpace(rest);
  if (rest.empty() || rest[0] != '=') return false;
  rest = base::TrimLeftSpace(rest.substr(1));
  const std::string_view after = consumeValue(rest, value);
  if (value.empty() && after.size() == rest.size()) return false;
  v = after;
  return true;
}

bool validMediaType(std::string_view t) {
  const std::string_view typ = consumeToken(t);
  if (typ.empty()) return false;
  if (t.empty()) return true;
  if (t[0] != '/') return false;
  t.remove_prefix(1);
  const std::string_view sub = consumeToken(t);
  return !sub.empty() && t.empty();
}

const base::Error& unsupported() { return speaker::ErrUnsupportedAudio(); }

}  // namespace

std::string MediaType(std::string_view content_type) {
  const size_t semi = content_type.find(';');
  const std::string_view base = content_type.substr(0, semi);
  std::string type = lowerMediaType(base::TrimSpace(base));
  if (!validMediaType(type)) return "";
  // Parameters: only a repeated name with another value spoils the type.
  std::string_view v = content_type.substr(base.size());
  std::map<std::string, std::string> seen;
  std::string name, value;
  for (;;) {
    v = base::TrimLeftSpace(v);
    if (v.empty()) break;
    if (!consumeParam(v, name, value)) break;  // malformed list: the rest is ignored
    auto [it, inserted] = seen.emplace(name, value);
    if (!inserted && it->second != value) return "";
  }
  return type;
}

base::Result<std::vector<float>> decodeAudio(std::string_view content_type,
                                             std::span<const uint8_t> body) {
  const std::string type = MediaType(content_type);
  if (type.empty()) {
    if (body.size() >= 4 && body[0] == 'R' && body[1] == 'I' && body[2] == 'F' && body[3] == 'F') {
      return speaker::ReadWAV(body);
    }
    return base::Error::Wrap(unsupported().text() +
                                 ": set Content-Type to audio/wav or application/octet-stream "
                                 "(raw s16le mono 16 kHz)",
                             unsupported());
  }
  if (type == "audio/wav" || type == "audio/wave" || type == "audio/x-wav" || type == "audio/vnd.wave") {
    return speaker::ReadWAV(body);
  }
  if (type == "audio/l16" || type == "audio/pcm" || type == "application/octet-stream") {
    if (body.size() < 2) return base::Error::Wrap(unsupported().text() + ": empty body", unsupported());
    return speaker::PCM16(body);
  }
  // The type as far as a message shows outside text.
  return base::Error::Wrap(unsupported().text() + ": Content-Type " + base::QuotedExcerpt(type) +
                               "; want audio/wav or application/octet-stream",
                           unsupported());
}

}  // namespace api
