// The HTTP API: the Server record, its route table, bearer-key
// authentication and the request log.
//
//   GET  /api/health   {"auth":false,"dim":192,"model":"speaker-eres2net","status":"ok","version":"0.1.0"}
//   POST /v1/embed     audio in, embedding (or windows) out        (embed.cpp)
//   POST /v1/score     vectors in, cosine (or ranked scores) out   (score.cpp)
//   POST /v1/diarize   audio in, who spoke when out                (diarize.cpp)
//   GET  /metrics      counters in the Prometheus text format      (metrics_route.cpp)
//   GET  /openapi.json the OpenAPI description of every route      (openapi.cpp)
//   GET  /ui/...       the browser page, no key needed              (page.cpp)
//
// Routing is by method and exact path. Everything that needs no body is
// decided from the request head alone, before any body byte is read:
//   - "OPTIONS *" gets 200 with an empty body, unlogged;
//   - a path not in canonical form (repeated slashes, "." or ".." segments)
//     gets 301 to the cleaned path, query kept;
//   - a path no route names gets 404 "404 page not found";
//   - a named path with another method gets 405 with "Allow" (a GET route
//     also answers HEAD, whose body the HTTP layer drops);
//   - a computing route without a valid bearer key, when keys are
//     configured, gets 401 with "Www-Authenticate: Bearer realm=\"tindrel\"".
// The computing routes then get the whole body (at most kMaxBodyBytes).
//
// Every request but a health probe or a metrics scrape is logged once,
// after its handler has answered, as an INFO record "request" with method,
// path, status, ms and bytes_in. Keys and the Authorization header are
// never logged. At the same point every request routed is counted in
// Server::Stats, when there is one. /metrics needs a key like the
// computing routes; /openapi.json, like the health probe, does not.
//
// Thread safety: a Server is filled in once and then only read; any number
// of requests may be served concurrently. The engine serialises its own
// model runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "api/http.h"
#include "api/metrics.h"
#include "base/log.h"
#include "speaker/calibration.h"
#include "speaker/engine.h"
#include "speaker/speech.h"

namespace api {

class RootHandler;

struct Server {
  const speaker::Engine* Engine = nullptr;  // not owned; must outlive every request
  std::string Version;                       // reported by the health route
  std::vector<std::string> Keys;             // bearer keys; empty = no authentication
  base::Logger* Log = nullptr;               // request log; null = none
  Metrics* Stats = nullptr;                  // counters; null = none (GET /metrics shows zeros)
  // The speech detector for diarization, or null for the energy gate; the
  // function may open it on first use. Null function: the energy gate.
  std::function<speaker::SpeechDetector*()> Speech;
  // What the model's cosines mean, for diarization's clustering.
  speaker::ScoreCalibration Calibration;

  // The root handler over the route table. REQUIRES: the fields are set
  // and stay unchanged while the handler is in use.
  RootHandler Handler() const;
};

// Where a route's work runs: embeddings queue on the model, so they get
// their own workers and never hold up a score or a health probe.
enum class Work { kEmbed, kScore };

// How many kEmbed requests are worked on at once. Their model runs take
// turns a window at a time (speaker::FairEmbedder), so a request in
// progress waits for one run of each of the others, not for all of them;
// a request beyond these waits for a worker, behind whole requests. Each
// holds its share of the memory budget either way.
inline constexpr unsigned kEmbedWorkers = 16;

using RouteFn = Response (*)(const Server&, const Request&);

// What to do with a request, decided from its head.
struct Plan {
  bool answered = false;  // `answer` is the response; read no body
  Response answer;
  RouteFn route = nullptr;  // otherwise: read the body, then Run
  Work work = Work::kScore;
  Metrics::InFlight in_flight;  // counts the request in flight while the plan lives
};

class RootHandler {
 public:
  explicit RootHandler(const Server& server) : server_(&server) {}

  // Routing, redirects, method checks and authentication, from the head
  // (method, path, query, headers) alone.
  Plan Begin(const Request& head) const;

  // Runs the route Begin chose on the complete request. Whatever a route
  // throws, an allocation failure included, goes to the caller: the HTTP
  // layer answers every fault of a request the same way (listener.h).
  Response Run(const Plan& plan, const Request& req) const;

  // The logging layer's record for a finished request (nothing for
  // /api/health, /metrics or "OPTIONS *", nothing without a logger). A
  // request that failed inside the server is logged whatever its path,
  // with `error` last. Every request is also counted in Server::Stats, with
  // the body bytes read (req.body) and `bytes_out` answered.
  void LogRequest(const Request& req, int status, std::chrono::steady_clock::duration took,
                  std::string_view error = {}, int64_t bytes_out = 0) const;

  // The counters of the server, or null.
  Metrics* Stats() const { return server_->Stats; }

  // A record "internal error" with `error`, for a fault outside any
  // request's record (nothing without a logger).
  void LogFault(std::string_view error) const;

  // Begin, Run and LogRequest in one, for a request whose body is already
  // in `req`.
  Response Serve(const Request& req) const;

 private:
  const Server* server_;
};

// The route handlers, each answering one complete request.
Response health(const Server& s, const Request& req);
Response embed(const Server& s, const Request& req);
Response score(const Server& s, const Request& req);
Response diarize(const Server& s, const Request& req);
Response metrics(const Server& s, const Request& req);
Response openapi(const Server& s, const Request& req);

// The route paths in the order Metrics counts them, and the slots of the
// routes that take audio.
std::span<const std::string_view> RoutePaths();
std::span<const int> AudioRoutes();
// The Metrics slot of a request path (past the routes for any other).
int RouteSlot(std::string_view path);

// The path as a router serves it: "/" in front, "." and ".." resolved,
// repeated slashes collapsed, a trailing slash kept.
std::string CleanRequestPath(std::string_view path);

// The first value of the query parameter `name` in a raw query string,
// decoded ('+' is a space); nullopt when absent. Pairs with bad escapes or
// a ';' are skipped.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view name);

// A 301 to `clean` as the router writes one: Location escaped, the
// request's query kept, a short HTML body for GET.
Response RedirectTo(const Request& req, const std::string& clean_raw);

// Percent-decodes a URL path; nullopt on a malformed escape.
std::optional<std::string> UnescapePath(std::string_view path);

}  // namespace api
