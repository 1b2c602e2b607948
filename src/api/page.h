// The browser page: GET /ui/ and the files beside it, served from the
// program itself (page_assets.h). The page calls the same public routes as
// any client; it needs no key to load.
//
//   GET /ui             301 to /ui/ (query kept)
//   GET /ui/            index.html
//   GET /ui/NAME        the asset NAME; 404 "404 page not found" when none
//
// Every answer carries the page's security fields: a Content-Security-Policy
// that admits only the origin (scripts and styles from files, no inline
// script, media from blob: URLs, no framing), "X-Content-Type-Options:
// nosniff" and "Referrer-Policy: no-referrer". Assets carry a strong ETag
// and "Cache-Control: no-cache"; a request whose If-None-Match names the
// current tag (or "*") gets 304 with no body.
//
// A request whose Accept-Encoding admits gzip gets an asset compressed at
// build time ("Content-Encoding: gzip"), when that is smaller, under the
// compressed bytes' own tag (a strong tag names one representation). Every
// answer for an asset that has both forms carries "Vary: Accept-Encoding",
// 304s included.
//
// Thread safety: a pure function of the request.
#pragma once

#include <string_view>

#include "api/http.h"

namespace api {

struct Server;

// The page's path without and with its trailing slash.
inline constexpr std::string_view kPagePath = "/ui";
inline constexpr std::string_view kPageDir = "/ui/";

// The Content-Security-Policy every page answer carries.
inline constexpr std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; media-src 'self' blob:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The route handler for kPagePath and every path under kPageDir.
// REQUIRES: req.path is kPagePath or starts with kPageDir.
Response page(const Server& s, const Request& req);

// Whether an If-None-Match value names `etag` ("*", or a comma-separated
// list of entity tags compared weakly: W/"x" matches "x").
bool EtagMatches(std::string_view if_none_match, std::string_view etag);

// Whether an Accept-Encoding value admits gzip (RFC 9110, 12.5.3): "gzip"
// or "x-gzip" (any case) with a weight above 0, or, when neither is named,
// "*" with a weight above 0. A weight is zero when it reads 0, 0., 0.0,
// 0.00 or 0.000.
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace api
