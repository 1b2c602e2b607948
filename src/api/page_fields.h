// The page's security fields on every answer under its path, the router's
// own too: a 405 for another method, a 301 that cleans the path, a 404 of a
// path the page does not serve carry them as the page's files do.
//
// Thread safety: a pure function.
#pragma once

#include "api/http.h"

namespace api {

// Adds the page's Content-Security-Policy, Referrer-Policy and
// X-Content-Type-Options (page.h) to `r` when `req`'s path (decoded) is
// the page's (/ui, or under /ui/) and `r` has no policy of its own yet.
void AddPageFieldsUnderThePage(const Request& req, Response& r);

}  // namespace api
