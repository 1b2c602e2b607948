/*
 * Decides from a parsed head whether it can be taken as a request. HeadRefusal checks the Host and
 * Content-Length fields, then FramingRefusal for Transfer-Encoding, then Expect, and returns the
 * first raw refusal found, or an empty view. SplitTarget separately fills the Request's decoded
 * path, raw path and query from the target.
 */
#include "http/framing.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "http/answer.h"

namespace http {

std::string_view FramingRefusal(const HeaderList& headers, unsigned version) {
  bool has_te = false, has_length = false;
  std::vector<std::string_view> codings;
  // Codings from every Transfer-Encoding field go into one list, so "gzip" in one field and
  // "chunked" in a later one read as "gzip, chunked".
  for (const auto& [name, value] : headers) {
    if (EqualFold(name, "Content-Length")) has_length = true;
    if (!EqualFold(name, "Transfer-Encoding")) continue;
    has_te = true;
    std::string_view rest = value;
    // An empty value still makes one pass while no coding has been seen, but it adds nothing to
    // the list.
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
  // "chunked, gzip" has one chunked that is not last, so 400; "gzip, chunked" passes here and
  // reaches the next line.
  if (count > 1 || (count == 1 && !chunked(codings.back()))) return kRawBadRequest;
  // For "gzip, chunked", two codings gives 501. An empty list gives count 0 and also 501.
  if (codings.size() != 1 || count != 1) return kRawUnsupportedCoding;
  return {};
}

bool SplitTarget(std::string_view target, std::string_view method, Request& req) {
  if (method == "CONNECT" && !target.empty() && target[0] != '/') {
    // The authority form (host:port): no path, routed like any other.
    if (target.find_first_of("/?#") != std::string_view::npos) return false;
    req.path.clear();
    req.raw_path.clear();
    return true;
  }
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const size_t scheme_end = target.find("://") + 3;
    const size_t slash = target.find_first_of("/?", scheme_end);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target[0] == '?') {
      req.raw_query = std::string(target.substr(1));
      req.path = "/";
      req.raw_path = "/";
      return true;
    }
  } else if (target != "*" && (target.empty() || target[0] != '/')) {
    return false;
  }
  const size_t q = target.find('?');
  // When there is no '?', q is npos and the whole target is unescaped.
  std::optional<std::string> path = UnescapePath(target.substr(0, q));
  if (!path) return false;
  req.path = std::move(*path);
  req.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  return true;
}

namespace {

// The bytes a Host value may hold: those of a host name, an IP address
// literal with its zone and a port (as the standard server checks them).
bool validHost(std::string_view v) {
  // Spaces, '/', '@' and control bytes are not in the set, so a Host holding any of them fails.
  for (const char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool allDigits(std::string_view v) {
  // An empty value also fails, so an empty Content-Length is refused.
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string_view HeadRefusal(const Request& req, unsigned version) {
  size_t hosts = 0;
  for (const auto& [name, value] : req.headers) {
    if (EqualFold(name, "Host")) {
      ++hosts;
      if (!validHost(value)) return kRawBadRequest;
    }
    // One length, in digits: "25, 25" is not a length.
    if (EqualFold(name, "Content-Length") && !allDigits(value)) return kRawBadRequest;
  }
  // On HTTP/1.0 a missing Host is accepted, but two Host fields are refused on any version.
  if (hosts > 1 || (hosts == 0 && version >= 11 && req.method != "CONNECT")) return kRawBadRequest;
  if (std::string_view refusal = FramingRefusal(req.headers, version); !refusal.empty()) return refusal;
  // An expectation the server cannot meet: only 100-continue is known.
  if (const auto expect = req.Header("Expect"); expect && version >= 11 && !expect->empty() &&
                                                !EqualFold(*expect, "100-continue")) {
    return kRawExpectationFailed;
  }
  return {};
}

}  // namespace http
