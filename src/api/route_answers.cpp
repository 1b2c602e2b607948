// The answers each route gives, for the series GET /metrics shows from the
// first scrape on: each route's own method and every status it answers
// (docs/openapi.json declares the same; a test holds them together).
#include <array>
#include <vector>

#include "api/server.h"

namespace api {
namespace {

struct RouteAnswers {
  std::string_view path;
  std::string_view method;
  std::array<int, 12> codes;  // the first 0 ends them
};

// 500 is every route's: a fault inside the server.
const RouteAnswers kAnswers[] = {
    {"/api/health",   "GET",  {200, 500, 503}},
    {"/v1/embed",     "POST", {200, 400, 401, 413, 415, 422, 500, 503}},
    {"/v1/diarize",   "POST", {200, 400, 401, 413, 415, 500, 503}},
    {"/v1/score",     "POST", {200, 400, 401, 413, 500, 503}},
    {"/metrics",      "GET",  {200, 401, 500}},
    {"/openapi.json", "GET",  {200, 500}},
    {"/ui",           "GET",  {301}},
    {"/ui/",          "GET",  {200, 304, 404}},
    {"/api/capabilities", "GET", {200, 500}},
    {"/v1/convert",   "POST", {200, 401, 413, 415, 500, 503}},
    {"/v1/voices",    "GET",  {200, 401, 503}},
    // The family of one voice: fetch, delete, enrol and verify.
    {"/v1/voices/{name}", "GET",    {200, 400, 401, 404, 503}},
    {"/v1/voices/{name}", "DELETE", {200, 400, 401, 404, 503}},
    {"/v1/voices/{name}", "POST",   {200, 400, 401, 404, 409, 413, 415, 422, 500, 503}},
    {"/v1/identify",  "POST", {200, 400, 401, 413, 415, 422, 500, 503}},
};

}  // namespace

std::span<const Metrics::Expected> ExpectedSeries() {
  static const std::vector<Metrics::Expected> kSeries = [] {
    std::vector<Metrics::Expected> out;
    for (const RouteAnswers& r : kAnswers) {
      const int slot = RouteSlot(r.path);
      if (slot >= Metrics::kRoutes - 1) continue;  // not a route of this table
      for (const int code : r.codes) {
        if (code == 0) break;
        out.push_back({slot, r.method, code});
      }
    }
    return out;
  }();
  return kSeries;
}

}  // namespace api
