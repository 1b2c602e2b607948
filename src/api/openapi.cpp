// GET /openapi.json: the OpenAPI 3.1 description of every route, the bytes
// of docs/openapi.json compiled in (scripts/gen_openapi_inc.py).
#include "api/server.h"

namespace api {
namespace {

constexpr std::string_view kDocument =
#include "api/openapi_doc.inc"
    ;

}  // namespace

Response openapi(const Server&, const Request&) {
  Response r;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::string(kDocument);
  return r;
}

}  // namespace api
