// Request intake: reading a request's head and body off a connection into
// a Request, within the limits and the share that admission.h sets. Part
// of the HTTP transport (listener.h).
//
// Rules:
//   - the head is read until its blank line, its bytes counted as they
//     arrive from the request line's first byte, whatever its lines look
//     like; it must arrive within kHeaderTimeout and take at most
//     kHeaderLimit bytes (the trailer section of a chunked body likewise);
//   - a body is read up to kMaxBodyBytes + 1 bytes (one more marks
//     body_too_large and is cut off); memory grows with the bytes that
//     arrive, never with the length a client declares, and a read takes
//     only what the socket holds;
//   - a body must keep the Pace (pace.h): a read that waits past it cuts
//     the body off ("body timed out"), and the connection closes;
//   - a head with a bare LF is refused (400), one of an HTTP major version
//     other than 1 too (505); HTTP/1.n past 1.1 is read as 1.1; folded
//     field lines are joined with spaces before the grammar sees them;
//   - a body no route read is discarded to keep the connection when it is
//     at most kDiscardLimit bytes (a chunked one: when it ends within them).
//
// Thread safety: a stream, its buffer and its parser belong to the
// connection's strand.
#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstdint>

#include "http/budget.h"
#include "http/message.h"
#include "http/pace.h"
#include "http/wire_parser.h"

namespace http {

inline constexpr auto kHeaderTimeout = std::chrono::seconds(10);
inline constexpr size_t kHeaderLimit = (size_t{1} << 20) + 4096;
// What a keep-alive connection's first read after an idle wait may take.
inline constexpr size_t kIdleRead = 65536;
inline constexpr int64_t kDiscardLimit = 256 << 10;

enum class HeadRead {
  kDone,      // the head is parsed into the request
  kTooLarge,  // it ran past kHeaderLimit: answer kRawHeadTooLarge
  kBad,       // malformed: answer kRawBadRequest
  kGone,      // timed out, closed or reset: answer nothing
  kBusy,      // the budget had no room for a large head
  kVersion,   // an HTTP major version other than 1: answer kRawVersionNotSupported
};

// Reads and parses one head from `buffer` and the stream into `req`
// (through `parser`), growing `share` as admission.h says; once the head is
// parsed, the share holds what it occupies. What follows the head stays in
// `buffer`.
boost::asio::awaitable<HeadRead> ReadHead(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                          WireParser& parser, Request& req, BudgetShare& share);

enum class BodyRead {
  kComplete,          // every byte the head announced was read (or the limit was passed)
  kCut,               // the transfer broke off or was malformed: req.body_error says how
  kTrailersTooLarge,  // a chunked body's trailer section ran past the head limit
  kBusy,              // the memory budget had no room for the bytes that came
  kTooLarge,          // a chunked body ran past `max_body` (admission.h's MaxBody)
};

// Reads the body the head announced into req.body, at most
// kMaxBodyBytes + 1 bytes (one more marks body_too_large, and the body is
// cut to the limit), at the `pace` given. `share` grows with the bytes, just
// before each read (admission.h); the read stops with kBusy, before the
// bytes it was for, when it cannot, and with kTooLarge once a chunked body
// holds more than `max_body` bytes. A body read keeps kBodySpareBytes of
// spare capacity.
boost::asio::awaitable<BodyRead> ReadBody(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                          WireParser& parser, Request& req, BudgetShare& share,
                                          const Pace& pace, int64_t max_body);

// Reads and drops the rest of a body no route read, within kHeaderTimeout.
// False when the connection is out of step (the caller closes it).
boost::asio::awaitable<bool> DiscardBody(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                         WireParser& parser);

}  // namespace http
