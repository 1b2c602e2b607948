// Answer writing: how a Response, or an answer the server makes itself,
// goes on the wire. Part of the HTTP transport (listener.h); Beast types
// appear here because the transport's units share them.
//
// An answer's head is its status line, the route's fields sorted by name,
// then Connection (when the caller asks for one), Date and Content-Length
// (none on a 304, which describes a body it does not carry); its body
// follows as it is (none for HEAD). Writing keeps the Pace
// (pace.h): a client that stops taking the answer, or takes it too slowly,
// is cut off and its connection closed, so that the answer and the share
// that holds it are freed. A write error is returned, never thrown: the
// caller closes the connection.
//
// Thread safety: the functions keep no state; a stream belongs to its
// connection's strand.
#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"
#include "http/pace.h"

namespace http {

// What the server writes itself when it cannot take a request as one; the
// connection then closes.
#define TINDREL_RAW_ERROR(line) \
  "HTTP/1.1 " line "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" line
inline constexpr std::string_view kRawBadRequest = TINDREL_RAW_ERROR("400 Bad Request");
inline constexpr std::string_view kRawHeadTooLarge = TINDREL_RAW_ERROR("431 Request Header Fields Too Large");
inline constexpr std::string_view kRawVersionNotSupported = TINDREL_RAW_ERROR("505 HTTP Version Not Supported");
#undef TINDREL_RAW_ERROR
inline constexpr std::string_view kRawUnsupportedCoding =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "Unsupported transfer encoding";
inline constexpr std::string_view kRawExpectationFailed =
    "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The head of `r` for an HTTP/1.`version % 10` request. `keep_alive` adds
// "Connection: keep-alive" (true) or "Connection: close" (false); nullopt
// adds neither. For a HEAD request (`head`) an empty body has no
// Content-Length: the route wrote none, and a length of 0 would claim the
// GET's answer is empty.
std::string SerializeHead(const Response& r, unsigned version, std::optional<bool> keep_alive, bool head = false);

// The whole answer as one string (head, then the body unless `head_only`),
// for small ones.
std::string Serialize(const Response& r, unsigned version, bool head_only, std::optional<bool> keep_alive);

// Writes `head` then `body` at `pace`. Returns the write's error (none
// when every byte went out; boost::beast::error::timeout when the client
// fell behind the pace, and the socket is then closed).
boost::asio::awaitable<boost::system::error_code> WriteAnswer(boost::beast::tcp_stream& stream,
                                                              std::string_view head, std::string_view body,
                                                              const Pace& pace);

// Writes `bytes`, a raw answer or a whole serialized one, at `pace`,
// ignoring errors: the connection closes after it.
boost::asio::awaitable<void> WriteRaw(boost::beast::tcp_stream& stream, std::string_view bytes, const Pace& pace);

}  // namespace http
