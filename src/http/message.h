// Plain request and response records: what the route handlers see of HTTP.
//
// The HTTP transport (listener.h) parses a request into a Request and writes a
// Response back; handlers never touch sockets or Beast types, so every
// route can be driven from a table of cases in a test.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace http {

// The largest body the computing routes read (64 MiB).
inline constexpr int64_t kMaxBodyBytes = 67108864;

// Spare capacity kept past a body's end (see Request::body).
inline constexpr size_t kBodySpareBytes = 64;

// A request's header fields in arrival order, held compactly: the names
// and values back to back in one string plus two offsets per field, so
// that a head of many tiny fields takes little more memory than its bytes
// on the wire (at most 8 bytes per field besides the text).
class HeaderList {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  HeaderList() = default;
  HeaderList(std::initializer_list<Field> fields);
  HeaderList(const std::vector<std::pair<std::string, std::string>>& fields);  // NOLINT: for tests

  void emplace_back(std::string_view name, std::string_view value);
  size_t size() const { return ends_.size() / 2; }
  bool empty() const { return ends_.empty(); }
  Field operator[](size_t i) const;

  // Bytes held, capacity included.
  size_t MemoryBytes() const { return text_.capacity() + ends_.capacity() * sizeof(uint32_t); }
  // Makes room for `fields` fields whose names and values take `text_bytes`.
  void Reserve(size_t text_bytes, size_t fields);
  // Gives back spare capacity once every field is in.
  void ShrinkToFit();

  class iterator {
   public:
    iterator(const HeaderList* list, size_t i) : list_(list), i_(i) {}
    Field operator*() const { return (*list_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const HeaderList* list_;
    size_t i_;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

 private:
  std::string text_;
  std::vector<uint32_t> ends_;  // end of each name, then of its value
};

struct Request {
  std::string method;     // as received, e.g. "POST"
  std::string path;       // URL path, percent-decoded ("" for CONNECT host:port)
  std::string raw_path;   // the same as received, still escaped; empty: as path
  std::string raw_query;  // the text after '?', undecoded; empty when none
  HeaderList headers;     // in arrival order

  // The declared body length: the Content-Length value, 0 without a body,
  // -1 for a chunked body of undeclared length.
  int64_t content_length = 0;

  // The body, once read: at most kMaxBodyBytes bytes. body_too_large is set
  // when the body ran past that limit (body then holds its first
  // kMaxBodyBytes bytes) or the transfer broke off; in the second case
  // body_error says why, as the body reader saw it ("unexpected EOF",
  // "malformed chunked encoding"), and body holds what arrived before. A
  // body read from the network keeps kBodySpareBytes of spare capacity past
  // its end, so that a JSON reader can index it in place.
  std::string body;
  bool body_too_large = false;
  std::string body_error;

  // Asks the server's memory budget for room to hold `bytes` besides the
  // body (what a route decodes from it, and its answer) for the rest of
  // this request; false when there is none, and the route answers 503
  // "busy". The share a request takes with its body already covers three
  // times the body's size; this is for what goes past that. Unset outside
  // the server: always room.
  std::function<bool(int64_t bytes)> hold;

  // Done once the answer is no longer wanted: the client went away before
  // it (the transport watches the connection while the route works), or
  // shutdown's deadline passed. Routes hand it to their long work (model
  // runs, speech detection, conversion), which then stops with an error
  // wrapping base::ErrCanceled(). Null outside the server: never.
  const base::Context* cancel = nullptr;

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
  // The connection closes after this answer ("Connection: close").
  bool close = false;

  // Replaces every field named `name` (case-insensitive) with one value.
  void SetHeader(std::string_view name, std::string value);
};

// The reason phrase of a status code ("Not Found"); "" when unknown.
std::string_view StatusText(int status);

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

// Percent-decodes `s` into `out` ('+' as a space when `plus_is_space`, as
// in a query). False on a malformed escape; `out` is then partly written.
bool Unescape(std::string_view s, bool plus_is_space, std::string& out);

// Percent-decodes a URL path; nullopt on a malformed escape.
std::optional<std::string> UnescapePath(std::string_view path);

}  // namespace http
