// The HTTP API: the Server record, its route table, bearer-key
// authentication and the request log.
//
//   GET  /api/health   {"auth":false,"dim":192,"model":"speaker-eres2net","status":"ok","version":"0.1.0"}
//                      (503, "status":"model_failing" and "error" while the
//                      model cannot embed: model_health.h)
//   POST /v1/embed     audio in, embedding (or windows) out        (embed.cpp)
//   POST /v1/score     vectors in, cosine (or ranked scores) out   (score.cpp)
//   POST /v1/diarize   audio in, who spoke when out                (diarize.cpp)
//   GET  /metrics      counters in the Prometheus text format      (metrics_route.cpp)
//   GET  /openapi.json the OpenAPI description of every route      (openapi.cpp)
//   GET  /ui/...       the browser page, no key needed              (page.cpp)
//   GET  /api/capabilities  what this server can do, no key needed  (capabilities.cpp)
//   POST /v1/convert   audio in, the same audio as a 16 kHz WAV out (convert_route.cpp)
//   /v1/voices, /v1/voices/{name}[/verify], /v1/identify
//                      the voices the server remembers              (voices_route.cpp)
//
// Routing is by method and exact path. Everything that needs no body is
// decided from the request head alone, before any body byte is read:
//   - "OPTIONS *" gets 200 with an empty body, unlogged; another method on
//     "*" gets 400 with an empty body, and the connection closes;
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
// path, status, ms and bytes_in, followed by abandoned=true when the
// request's work was stopped because its client went away before the
// answer (Request::cancel; counted in WorkMetrics too). Keys and the Authorization header are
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
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "api/http.h"
#include "api/metrics.h"
#include "api/voices_route.h"
#include "api/work_metrics.h"
#include "base/log.h"
#include "speaker/score_calibration.h"
#include "speaker/engine.h"
#include "speaker/speech.h"

namespace voices {
class Voices;
}

namespace api {

class ModelHealth;
class RootHandler;
class VoiceMetrics;

struct Server {
  const speaker::Engine* Engine = nullptr;  // not owned; must outlive every request
  std::string Version;                       // reported by the health route
  std::vector<std::string> Keys;             // bearer keys; empty = no authentication
  base::Logger* Log = nullptr;               // request log; null = none
  Metrics* Stats = nullptr;                  // counters; null = none (GET /metrics shows zeros)
  // Whether the model can embed (model_health.h), for the health route;
  // null: always healthy.
  const ModelHealth* Health = nullptr;
  // What GET /api/capabilities reports besides the health route's facts:
  // the cosine at or above which two clips are taken for one voice, as
  // calibrated for the model served (absent: no calibration is known), and
  // whether the voice store's routes (/v1/voices) are served.
  std::optional<double> CalibratedThreshold;
  bool KeepsVoices = false;
  // The voices the server remembers; null: the voices routes answer 503
  // "store_unavailable". The served model as voices see it, made on first
  // use. The voices' metrics; null = none.
  voices::Voices* Voices = nullptr;
  // Why the default store could not be opened (the 503's message); empty
  // when there was none to open or it opened.
  std::string VoicesUnavailable;
  std::function<base::Result<VoiceModel>()> VoiceModelOf;
  VoiceMetrics* VoiceStats = nullptr;
  WorkMetrics* Work = nullptr;               // the model's queue and runs, abandoned requests; null = zeros
  // A speech detector for one diarization, giving up once `cancel` (may
  // be null) is done; null for the energy gate. The function may open the
  // model on first use. Null function: the energy gate.
  std::function<std::unique_ptr<speaker::SpeechDetector>(const base::Context* cancel)> Speech;
  // What the model's cosines mean, for diarization's clustering.
  speaker::ScoreCalibration Calibration;

  // The root handler over the route table. REQUIRES: the fields are set
  // and stay unchanged while the handler is in use.
  RootHandler Handler() const;
};

// Where a route's work runs: embeddings queue on the model, so they get
// their own workers (http::Work::kQueued) and never hold up a score or a
// health probe.
enum class Work { kEmbed, kScore };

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
  // layer answers every fault of a request the same way (http/listener.h).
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
Response capabilities(const Server& s, const Request& req);
Response convertAudio(const Server& s, const Request& req);

// The route paths in the order Metrics counts them, and the slots of the
// routes that take audio.
std::span<const std::string_view> RoutePaths();
std::span<const int> AudioRoutes();
// The Metrics slot of a request path: the route that names it (a subtree
// route names every path below it), else past the routes.
int RouteSlot(std::string_view path);
// The request series GET /metrics shows from its first scrape on: each
// route's own method and every status it answers (route_answers.cpp).
std::span<const Metrics::Expected> ExpectedSeries();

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

}  // namespace api
