// GET /openapi.json: the OpenAPI 3.1 description of every route, the bytes
// of docs/openapi.json compiled in (cmake/openapi_inc.cmake writes the
// literal at build time).
#include "api/server.h"

namespace api {
namespace {

constexpr std::string_view kDocument =
#include "openapi_doc.inc"
    ;

}  // namespace

Response openapi(const Server&, const Request&) {
  Response r;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::string(kDocument);
  return r;
}

}  // namespace api
