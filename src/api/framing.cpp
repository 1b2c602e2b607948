/*
 * Checks whether a parsed request head's body framing can be trusted, and splits its target into
 * path and query. Both functions keep no state. FramingRefusal scans every field once, gathering
 * the Transfer-Encoding codings in order across repeated fields, and then chooses a refusal.
 * SplitTarget cuts an http(s) URL down to its path and query before decoding the path.
 */
#include "api/framing.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "api/answer.h"
#include "api/server.h"

namespace api {

std::string_view FramingRefusal(const HeaderList& headers, unsigned version) {
  bool has_te = false, has_length = false;
  std::vector<std::string_view> codings;
  for (const auto& [name, value] : headers) {
    if (EqualFold(name, "Content-Length")) has_length = true;
    if (!EqualFold(name, "Transfer-Encoding")) continue;
    has_te = true;
    std::string_view rest = value;
    // An empty value passes through this loop once and adds no coding. A bare empty
    // Transfer-Encoding then reaches the 501 below on HTTP/1.1 without Content-Length.
    while (!rest.empty() || codings.empty()) {
      const size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) codings.push_back(item);
      if (comma == std::string_view::npos) break;
    }
  }
  if (!has_te) return {};
  if (version < 11 || has_length) return kRawBadRequest;
  const auto chunked = [](std::string_view c) { return EqualFold(c, "chunked"); };
  const auto count = std::count_if(codings.begin(), codings.end(), chunked);
  // Example: "chunked, gzip" gives a count of 1 with gzip last, so 400. "gzip, chunked" passes
  // this test but has two codings, so it gets 501 below.
  if (count > 1 || (count == 1 && !chunked(codings.back()))) return kRawBadRequest;
  if (codings.size() != 1 || count != 1) return kRawUnsupportedCoding;
  return {};
}

bool SplitTarget(std::string_view target, Request& req) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const size_t scheme_end = target.find("://") + 3;
    const size_t slash = target.find_first_of("/?", scheme_end);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target[0] == '?') {
      req.raw_query = std::string(target.substr(1));
      req.path = "/";
      return true;
    }
  } else if (target != "*" && (target.empty() || target[0] != '/')) {
    return false;
  }
  const size_t q = target.find('?');
  std::optional<std::string> path = UnescapePath(target.substr(0, q));
  if (!path) return false;
  req.path = std::move(*path);
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  return true;
}

}  // namespace api
