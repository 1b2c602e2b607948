// Framing checks: whether a parsed request head can be taken as one
// request, and where it points. Part of the HTTP transport (listener.h).
//
// Rules (RFC 9112, section 6 for the body's framing):
//   - Transfer-Encoding is honoured only as exactly "chunked", on HTTP/1.1,
//     without Content-Length;
//   - any other coding is one the server does not implement: 501;
//   - chunked applied twice or not last, beside Content-Length, or on
//     HTTP/1.0, leaves the body's end in doubt: 400;
//   - a target that is neither an absolute path (or "*") nor an http(s)
//     URL (nor host:port for CONNECT), or that holds a bad escape: 400;
//   - on HTTP/1.1 a Host field, exactly one (CONNECT may go without),
//     holding only the bytes of a host and port; at most one on HTTP/1.0:
//     else 400;
//   - every Content-Length value one run of digits ("25, 25" is not): else
//     400;
//   - an Expect other than 100-continue on HTTP/1.1: 417.
// Every refusal closes the connection, so that a body is never read as a
// next request.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

#include "http/message.h"

namespace http {

// The raw answer (answer.h) that refuses a head with these fields on
// HTTP/1.`version % 10`, or "" when its framing is sound.
std::string_view FramingRefusal(const HeaderList& headers, unsigned version);

// The raw answer that refuses the head in `req` (fields, method) on
// HTTP/1.`version % 10` by the rules above, FramingRefusal's included, or
// "" when it can be taken as a request.
std::string_view HeadRefusal(const Request& req, unsigned version);

// Splits the request target into req.path (percent-decoded), req.raw_path
// (as received) and req.raw_query; a CONNECT request's host:port gives an
// empty path. False when it is not a usable target; req is then unchanged
// or partly set, and the caller answers kRawBadRequest.
bool SplitTarget(std::string_view target, std::string_view method, Request& req);

}  // namespace http
