// Plain request and response records: what the route handlers see of HTTP.
//
// The HTTP layer (listener.h) parses a request into a Request and writes a
// Response back; handlers never touch sockets or Beast types, so every
// route can be driven from a table of cases in a test.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace api {

// The largest body the computing routes read (64 MiB).
inline constexpr int64_t kMaxBodyBytes = 67108864;

// Spare capacity kept past a body's end (see Request::body).
inline constexpr size_t kBodySpareBytes = 64;

struct Request {
  std::string method;     // as received, e.g. "POST"
  std::string path;       // URL path, percent-decoded
  std::string raw_query;  // the text after '?', undecoded; empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order

  // The declared body length: the Content-Length value, 0 without a body,
  // -1 for a chunked body of undeclared length.
  int64_t content_length = 0;

  // The body, once read: at most kMaxBodyBytes bytes. body_too_large is set
  // when the body ran past that limit (body then holds its first
  // kMaxBodyBytes bytes) or the transfer broke off. A body read from the
  // network keeps kBodySpareBytes of spare capacity past its end, so that a
  // JSON reader can index it in place.
  std::string body;
  bool body_too_large = false;

  // The first value of the header `name` (matched without regard to
  // case), or nullopt when the request has no such header.
  std::optional<std::string_view> Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  // Header fields besides Date, Content-Length and Connection, which the
  // HTTP layer adds. Names in canonical form ("Content-Type").
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces every field named `name` (case-insensitive) with one value.
  void SetHeader(std::string_view name, std::string value);
};

// The reason phrase of a status code ("Not Found"); "" when unknown.
std::string_view StatusText(int status);

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace api
