/*
 * Implements the HTTP message helpers: ASCII case-insensitive name matching, the compact header
 * list, header lookup and replacement, percent-decoding and reason phrases. HeaderList appends
 * each name and value to one string and records two end offsets per field, which operator[] turns
 * back into views into that string. Header and SetHeader both match names through EqualFold.
 */
#include "http/message.h"

#include <algorithm>

namespace http {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only ASCII A-Z are folded; every other byte, including non-ASCII ones, must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

HeaderList::HeaderList(std::initializer_list<Field> fields) {
  for (const auto& [k, v] : fields) emplace_back(k, v);
}

HeaderList::HeaderList(const std::vector<std::pair<std::string, std::string>>& fields) {
  for (const auto& [k, v] : fields) emplace_back(k, v);
}

// ends_ gets the name's end and then the value's end, so field i's offsets sit at indices 2i and
// 2i+1.
void HeaderList::emplace_back(std::string_view name, std::string_view value) {
  text_.append(name);
  ends_.push_back(static_cast<uint32_t>(text_.size()));
  text_.append(value);
  ends_.push_back(static_cast<uint32_t>(text_.size()));
}

HeaderList::Field HeaderList::operator[](size_t i) const {
  // A name starts where the previous field's value ended; e.g. after ("Host","a"), ends_ is {4,5},
  // so field 1's name starts at 5.
  const size_t name_start = i == 0 ? 0 : ends_[2 * i - 1];
  const size_t name_end = ends_[2 * i];
  const std::string_view text(text_);
  // The views point into text_, so a later emplace_back or ShrinkToFit that reallocates it leaves
  // them dangling.
  return {text.substr(name_start, name_end - name_start), text.substr(name_end, ends_[2 * i + 1] - name_end)};
}

void HeaderList::Reserve(size_t text_bytes, size_t fields) {
  text_.reserve(text_bytes);
  ends_.reserve(2 * fields);
}

void HeaderList::ShrinkToFit() {
  text_.shrink_to_fit();
  ends_.shrink_to_fit();
}

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

void Response::SetHeader(std::string_view name, std::string value) {
  // Every matching field is removed before the new one is appended, so a replaced header moves to
  // the back.
  std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool Unescape(std::string_view s, bool plus_is_space, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // A '%' needs two more characters after it; a trailing "%4" fails.
      if (i + 2 >= s.size()) return false;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // E.g. "%2F" gives 2*16+15 = 47, which is '/'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::optional<std::string> UnescapePath(std::string_view path) {
  std::string out;
  // '+' stays literal in a path; only query text takes it as a space.
  if (!Unescape(path, false, out)) return std::nullopt;
  return out;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace http
