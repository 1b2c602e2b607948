#include "api/server.h"

#include <array>

#include "api/model_health.h"
#include "api/page.h"
#include "api/page_fields.h"
#include "api/respond.h"
#include "base/json_write.h"
#include "base/path.h"

namespace api {
namespace {

// How a route takes its request.
enum class Takes {
  kBody,     // the whole body, then the route runs on a worker (`work`)
  kHead,     // the head alone: answered at once, the body is not read
  kSubtree,  // as kHead, for the path and every path below it
  kFamily,   // as kBody, for every path below the part before "{": the
             // handler takes GET, HEAD, POST and DELETE and reads the rest
             // of the path as received, escaped slashes included
};

struct Route {
  std::string_view method;
  std::string_view path;
  RouteFn handler;
  bool authenticated;  // behind the bearer keys when there are any
  Takes takes;
  Work work;
};

// The route table. A GET route also answers HEAD.
// GET routes read neither body nor query and are answered from the head.
constexpr Route kRoutes[] = {
    {"GET",  "/api/health",   health,  false, Takes::kHead,    Work::kScore},
    {"POST", "/v1/embed",     embed,   true,  Takes::kBody,    Work::kEmbed},
    {"POST", "/v1/diarize",   diarize, true,  Takes::kBody,    Work::kEmbed},
    {"POST", "/v1/score",     score,   true,  Takes::kBody,    Work::kScore},
    {"GET",  "/metrics",      metrics, true,  Takes::kHead,    Work::kScore},
    {"GET",  "/openapi.json", openapi, false, Takes::kHead,    Work::kScore},
    {"GET",  "/ui",           page,    false, Takes::kHead,    Work::kScore},  // 301 to /ui/
    {"GET",  "/ui/",          page,    false, Takes::kSubtree, Work::kScore},
    {"GET",  "/api/capabilities", capabilities, false, Takes::kHead, Work::kScore},
    {"POST", "/v1/convert",   convertAudio, true, Takes::kBody, Work::kEmbed},
    {"GET",  "/v1/voices",    voicesList, true, Takes::kBody,  Work::kScore},
    {"POST", "/v1/voices/{name}", voiceFamily, true, Takes::kFamily, Work::kEmbed},
    {"POST", "/v1/identify",  identify, true, Takes::kBody,    Work::kEmbed},
};
constexpr size_t kRouteCount = sizeof kRoutes / sizeof kRoutes[0];
static_assert(kRouteCount < Metrics::kRoutes, "Metrics needs a slot per route and one for the rest");

constexpr std::array<std::string_view, kRouteCount> routePaths() {
  std::array<std::string_view, kRouteCount> paths;
  for (size_t i = 0; i < kRouteCount; ++i) paths[i] = kRoutes[i].path;
  return paths;
}
constexpr std::array<std::string_view, kRouteCount> kRoutePaths = routePaths();
constexpr int kAudioRoutes[] = {1, 2, 9};  // /v1/embed, /v1/diarize, /v1/convert
static_assert(kRoutes[1].path == "/v1/embed" && kRoutes[2].path == "/v1/diarize" && kRoutes[9].path == "/v1/convert",
              "kAudioRoutes names the routes that take audio");

// The fixed part of a family's paths ("/v1/voices/").
constexpr std::string_view familyPrefix(const Route& r) { return r.path.substr(0, r.path.find('{')); }

bool routeNames(const Route& r, std::string_view path) {
  return r.path == path || (r.takes == Takes::kSubtree && path.starts_with(r.path)) ||
         (r.takes == Takes::kFamily && path.starts_with(familyPrefix(r)));
}

constexpr std::string_view kHealthPath = "/api/health";
constexpr std::string_view kMetricsPath = "/metrics";
// The target of "OPTIONS *".
constexpr std::string_view kServerWide = "*";

Response plainText(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = std::move(body);
  return r;
}

// A path escaped for a Location header, as Go's url.URL writes one.
std::string escapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : p) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The cleaned path (still escaped as received) as a Location: each segment
// decoded and escaped again the way Go's url.URL writes it, except that an
// escaped '/' stays escaped and a segment of escaped dots stays escaped:
// neither was path syntax in the request, and neither becomes it here.
std::string locationOf(std::string_view clean_raw) {
  std::string out, segment;
  size_t start = 0;
  for (;;) {
    const size_t slash = clean_raw.find('/', start);
    const std::string_view raw = clean_raw.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!http::Unescape(raw, false, segment)) segment = std::string(raw);
    if (segment == "." || segment == "..") {
      for (size_t i = 0; i < segment.size(); ++i) out += "%2E";
    } else {
      for (const char c : segment) out += c == '/' ? std::string("%2F") : escapePath(std::string_view(&c, 1));
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// An escaped '/' is part of a segment's name, not a separator: such a path
// names no route.
bool escapesSlash(std::string_view raw) {
  for (size_t at = raw.find('%'); at != std::string_view::npos; at = raw.find('%', at + 1)) {
    if (raw.size() > at + 2 && raw[at + 1] == '2' && (raw[at + 2] == 'F' || raw[at + 2] == 'f')) return true;
  }
  return false;
}

}  // namespace

Response RedirectTo(const Request& req, const std::string& clean_raw) {
  std::string location = locationOf(clean_raw);
  if (!req.raw_query.empty()) location += "?" + req.raw_query;
  Response r;
  r.status = 301;
  const bool get_or_head = req.method == "GET" || req.method == "HEAD";
  if (get_or_head) r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  r.headers.emplace_back("Location", location);
  if (req.method == "GET") {
    r.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  return r;
}

namespace {

// Equal lengths are compared in time independent of where they differ.
bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool authorized(const Server& s, const Request& req) {
  const std::optional<std::string_view> auth = req.Header("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (!auth || auth->substr(0, kScheme.size()) != kScheme) return false;
  const std::string_view presented = auth->substr(kScheme.size());
  bool match = false;
  for (const std::string& key : s.Keys) {
    // Every key is compared, so the time taken does not tell which matched.
    if (!key.empty() && sameKey(key, presented)) match = true;
  }
  return match;
}

Response unauthorized() {
  Response r = writeErr(ApiError::kUnauthorized, "a valid bearer key is required");
  r.headers.emplace_back("Www-Authenticate", "Bearer realm=\"tindrel\"");
  return r;
}

}  // namespace

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p(path);
  if (p[0] != '/') p.insert(p.begin(), '/');
  std::string np = base::CleanPath(p);
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view name) {
  std::string key, value;
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    const std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    const std::string_view k = pair.substr(0, eq);
    const std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!http::Unescape(k, true, key) || !http::Unescape(v, true, value)) continue;
    if (key == name) return value;
  }
  return std::nullopt;
}

RootHandler Server::Handler() const { return RootHandler(*this); }

std::span<const std::string_view> RoutePaths() { return kRoutePaths; }
std::span<const int> AudioRoutes() { return kAudioRoutes; }

int RouteSlot(std::string_view path) {
  for (size_t i = 0; i < kRouteCount; ++i) {
    if (routeNames(kRoutes[i], path)) return static_cast<int>(i);
  }
  return Metrics::kRoutes - 1;
}

Response health(const Server& s, const Request&) {
  // A model that cannot embed is reported, with why: 503, so that a probe
  // that only looks at the status sees it.
  const ModelHealth::State model = s.Health != nullptr ? s.Health->Now() : ModelHealth::State{};
  base::JsonWriter w;
  w.BeginObject();
  w.Key("auth");
  w.Bool(!s.Keys.empty());
  w.Key("dim");
  w.Int(s.Engine->Dim());
  if (!model.healthy) {
    w.Key("error");
    w.String(model.failure);
  }
  w.Key("model");
  w.String(s.Engine->Model);
  w.Key("status");
  w.String(model.healthy ? "ok" : "model_failing");
  w.Key("version");
  w.String(s.Version);
  w.EndObject();
  return writeJSON(model.healthy ? 200 : 503, w);
}

Plan RootHandler::Begin(const Request& head) const {
  Plan plan;
  plan.answered = true;
  plan.in_flight = Metrics::InFlight(server_->Stats);
  if (head.path == kServerWide) {
    // A question about the server, not a resource: nothing to add. Any
    // other method has no resource to act on, and the connection closes
    // after the refusal, as Go's server closes it.
    if (head.method != "OPTIONS") {
      plan.answer.status = 400;
      plan.answer.close = true;
    }
    return plan;
  }
  // Path syntax is what the request spelled out: "%2E" is a dot in a name
  // and "%2F" a slash in one, never a segment or a separator. A CONNECT
  // request's path is taken as it is.
  const std::string& raw = head.raw_path.empty() ? head.path : head.raw_path;
  if (head.method != "CONNECT" && !raw.empty()) {
    const std::string clean = CleanRequestPath(raw);
    if (clean != raw) {
      plan.answer = RedirectTo(head, clean);
      return plan;
    }
  }
  const bool routable = !escapesSlash(raw);
  std::string allow;
  for (const Route& r : kRoutes) {
    if (r.takes == Takes::kFamily && raw.starts_with(familyPrefix(r)) && head.path.starts_with(familyPrefix(r))) {
      // A name may hold an escaped slash: the family reads its path itself.
      if (head.method != "GET" && head.method != "HEAD" && head.method != "POST" && head.method != "DELETE") {
        plan.answer = plainText(405, "Method Not Allowed\n");
        plan.answer.headers.emplace_back("Allow", "DELETE, GET, HEAD, POST");
        return plan;
      }
      if (r.authenticated && !server_->Keys.empty() && !authorized(*server_, head)) {
        plan.answer = unauthorized();
        return plan;
      }
      plan.answered = false;
      plan.route = r.handler;
      plan.work = head.method == "POST" ? Work::kEmbed : Work::kScore;
      return plan;
    }
    if (!routable || !routeNames(r, head.path)) continue;
    const bool head_on_get = r.method == "GET" && head.method == "HEAD";
    if (r.method != head.method && !head_on_get) {
      if (!allow.empty()) allow += ", ";
      allow += r.method;
      if (r.method == "GET") allow += ", HEAD";
      continue;
    }
    if (r.authenticated && !server_->Keys.empty() && !authorized(*server_, head)) {
      plan.answer = unauthorized();
      return plan;
    }
    if (r.takes != Takes::kBody) {
      // Health, metrics, the description and the page read no body:
      // answered at once.
      plan.answer = Run(Plan{false, {}, r.handler, r.work, {}}, head);
      return plan;
    }
    plan.answered = false;
    plan.route = r.handler;
    plan.work = r.work;
    return plan;
  }
  if (!allow.empty()) {
    plan.answer = plainText(405, "Method Not Allowed\n");
    plan.answer.headers.emplace_back("Allow", allow);
    return plan;
  }
  plan.answer = plainText(404, "404 page not found\n");
  return plan;
}

Response RootHandler::Run(const Plan& plan, const Request& req) const {
  if (plan.answered) return plan.answer;
  // Whatever the route throws, running out of memory included, is a fault
  // of this request: the HTTP layer answers it, closes and logs it, all in
  // one place.
  return plan.route(*server_, req);
}

void RootHandler::LogRequest(const Request& req, int status, std::chrono::steady_clock::duration took,
                             std::string_view error, int64_t bytes_out) const {
  if (server_->Stats != nullptr) {
    const int slot = RouteSlot(req.path);
    server_->Stats->CountRequest(slot, req.method, status, took, static_cast<int64_t>(req.body.size()), bytes_out);
    // Every 503 but the health route's (a model that cannot embed) is busy.
    if (status == 503 && req.path != kHealthPath) server_->Stats->CountBusy(slot);
  }
  const bool abandoned = req.cancel != nullptr && req.cancel->Done();
  if (abandoned && server_->Work != nullptr) server_->Work->CountAbandoned(RouteSlot(req.path));
  const bool unlogged = req.path == kHealthPath || req.path == kMetricsPath ||
                        (req.path == kServerWide && req.method == "OPTIONS");
  if (server_->Log == nullptr || (unlogged && error.empty())) return;
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  // The attributes of every record, then the mark of an abandoned one.
  if (abandoned && !error.empty()) {
    server_->Log->Info("request", {{"method", req.method},
                                   {"path", req.path},
                                   {"status", status},
                                   {"ms", ms},
                                   {"bytes_in", req.content_length},
                                   {"error", error},
                                   {"abandoned", true}});
    return;
  }
  if (abandoned) {
    server_->Log->Info("request", {{"method", req.method},
                                   {"path", req.path},
                                   {"status", status},
                                   {"ms", ms},
                                   {"bytes_in", req.content_length},
                                   {"abandoned", true}});
    return;
  }
  if (!error.empty()) {
    server_->Log->Info("request", {{"method", req.method},
                                   {"path", req.path},
                                   {"status", status},
                                   {"ms", ms},
                                   {"bytes_in", req.content_length},
                                   {"error", error}});
    return;
  }
  server_->Log->Info("request", {{"method", req.method},
                                 {"path", req.path},
                                 {"status", status},
                                 {"ms", ms},
                                 {"bytes_in", req.content_length}});
}

void RootHandler::LogFault(std::string_view error) const {
  if (server_->Log == nullptr) return;
  server_->Log->Info("internal error", {{"error", error}});
}

Response RootHandler::Serve(const Request& req) const {
  const auto start = std::chrono::steady_clock::now();
  const Plan plan = Begin(req);
  Response r = Run(plan, req);
  AddPageFieldsUnderThePage(req, r);
  LogRequest(req, r.status, std::chrono::steady_clock::now() - start, {},
             req.method == "HEAD" ? 0 : static_cast<int64_t>(r.body.size()));
  return r;
}

}  // namespace api
