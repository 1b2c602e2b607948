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
//     URL, or that holds a bad escape: 400.
// Every refusal closes the connection, so that a body is never read as a
// next request.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

#include "api/http.h"

namespace api {

// The raw answer (answer.h) that refuses a head with these fields on
// HTTP/1.`version % 10`, or "" when its framing is sound.
std::string_view FramingRefusal(const HeaderList& headers, unsigned version);

// Splits the request target into req.path (percent-decoded) and
// req.raw_query. False when it is not a usable target; req is then
// unchanged or partly set, and the caller answers kRawBadRequest.
bool SplitTarget(std::string_view target, Request& req);

}  // namespace api
