// WireParser: Beast's HTTP/1 request grammar over our own storage, for the
// listener only (it is the one place Beast types are seen).
//
// Beast's own message container cannot hold a field name or value of 65534
// bytes or more (it throws std::length_error), and keeps every field in its
// own node (a head of a million one-byte fields took about 37 times its
// size). This parser writes the head straight into a Request: fields go to
// its compact HeaderList, the body to Request::body up to a limit, chunk
// trailers are checked and dropped. Nothing in it throws but allocation
// failure, and the caller runs put() in its own frame, where that is caught;
// Beast's composed read operations, which would let it escape from an I/O
// thread, are never used.
//
// Thread safety: one parser per request, used by one thread at a time.
#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>.
#include <utility>

#include <boost/beast/http/basic_parser.hpp>

#include <limits>
#include <string>
#include <string_view>

#include "http/message.h"

namespace http {

class WireParser : public boost::beast::http::basic_parser<true> {
 public:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  // Fields and the method go into `req` (not owned; must outlive the
  // parser).
  explicit WireParser(Request& req) : req_(req) {
    // Limits are the caller's, counted on the bytes it reads.
    header_limit((std::numeric_limits<std::uint32_t>::max)());
    body_limit((std::numeric_limits<std::uint64_t>::max)());
  }

  // Where body bytes go: appended to `sink` (null: counted and dropped)
  // while it holds fewer than `limit` bytes; what is past the limit stops
  // the parse with error::body_limit.
  void SetBodySink(std::string* sink, size_t limit) {
    sink_ = sink;
    sink_limit_ = limit;
  }

  // The end of the head at the start of `text` (one past its blank line,
  // the first CRLF CRLF, as the grammar finds it), or npos when `text` does
  // not hold all of it. `from` skips bytes already searched.
  static size_t HeadEnd(std::string_view text, size_t from = 0) {
    const size_t at = text.find("\r\n\r\n", from);
    return at == std::string_view::npos ? at : at + 4;
  }

  std::string_view target() const { return target_; }
  unsigned http_version() const { return version_; }
  // Bytes of body seen, kept or dropped.
  uint64_t body_seen() const { return body_seen_; }
  bool over_limit() const { return over_limit_; }
  // Chunk lines of a chunked body read so far.
  uint64_t chunks_seen() const { return chunks_; }

 private:
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override {
    req_.method.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override {
    // Trailer fields of a chunked body are read and dropped.
    if (is_header_done()) return;
    req_.headers.emplace_back(std::string_view(name.data(), name.size()), trim(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override { ++chunks_; }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(string_view body, error_code& ec) {
    size_t n = body.size();
    if (sink_ != nullptr) {
      const size_t room = sink_->size() < sink_limit_ ? sink_limit_ - sink_->size() : 0;
      if (n > room) {
        n = room;
        over_limit_ = true;
        ec = boost::beast::http::error::body_limit;
      }
      sink_->append(body.data(), n);
    }
    body_seen_ += n;
    return n;
  }

  // Leading and trailing spaces and tabs, as field values are compared.
  static std::string_view trim(string_view v) {
    size_t b = 0, e = v.size();
    while (b < e && (v[b] == ' ' || v[b] == '\t')) ++b;
    while (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t')) --e;
    return std::string_view(v.data() + b, e - b);
  }

  Request& req_;
  std::string target_;
  unsigned version_ = 11;
  std::string* sink_ = nullptr;
  size_t sink_limit_ = 0;
  uint64_t body_seen_ = 0;
  bool over_limit_ = false;
  uint64_t chunks_ = 0;
};

}  // namespace http
