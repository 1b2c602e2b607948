#include "api/server.h"

#include <array>
#include <new>

#include "api/respond.h"
#include "base/json_write.h"
#include "base/path.h"

namespace api {
namespace {

struct Route {
  std::string_view method;
  std::string_view path;
  RouteFn handler;
  bool authenticated;  // behind the bearer keys when there are any
  Work work;
};

// The route table. A GET route also answers HEAD.
// GET routes read neither body nor query and are answered from the head.
constexpr Route kRoutes[] = {
    {"GET",  "/api/health",   health,  false, Work::kScore},
    {"POST", "/v1/embed",     embed,   true,  Work::kEmbed},
    {"POST", "/v1/diarize",   diarize, true,  Work::kEmbed},
    {"POST", "/v1/score",     score,   true,  Work::kScore},
    {"GET",  "/metrics",      metrics, true,  Work::kScore},
    {"GET",  "/openapi.json", openapi, false, Work::kScore},
};
constexpr size_t kRouteCount = sizeof kRoutes / sizeof kRoutes[0];
static_assert(kRouteCount < Metrics::kRoutes, "Metrics needs a slot per route and one for the rest");

constexpr std::array<std::string_view, kRouteCount> routePaths() {
  std::array<std::string_view, kRouteCount> paths;
  for (size_t i = 0; i < kRouteCount; ++i) paths[i] = kRoutes[i].path;
  return paths;
}
constexpr std::array<std::string_view, kRouteCount> kRoutePaths = routePaths();
constexpr int kAudioRoutes[] = {1, 2};  // /v1/embed, /v1/diarize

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

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescape(std::string_view s, bool plus_is_space, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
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

Response redirect(const Request& req, const std::string& clean) {
  std::string location = escapePath(clean);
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

std::optional<std::string> UnescapePath(std::string_view path) {
  std::string out;
  if (!unescape(path, false, out)) return std::nullopt;
  return out;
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
    if (!unescape(k, true, key) || !unescape(v, true, value)) continue;
    if (key == name) return value;
  }
  return std::nullopt;
}

RootHandler Server::Handler() const { return RootHandler(*this); }

std::span<const std::string_view> RoutePaths() { return kRoutePaths; }
std::span<const int> AudioRoutes() { return kAudioRoutes; }

int RouteSlot(std::string_view path) {
  for (size_t i = 0; i < kRouteCount; ++i) {
    if (kRoutes[i].path == path) return static_cast<int>(i);
  }
  return Metrics::kRoutes - 1;
}

Response health(const Server& s, const Request&) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("auth");
  w.Bool(!s.Keys.empty());
  w.Key("dim");
  w.Int(s.Engine->Dim());
  w.Key("model");
  w.String(s.Engine->Model);
  w.Key("status");
  w.String("ok");
  w.Key("version");
  w.String(s.Version);
  w.EndObject();
  return writeJSON(200, w);
}

Plan RootHandler::Begin(const Request& head) const {
  Plan plan;
  plan.answered = true;
  plan.in_flight = Metrics::InFlight(server_->Stats);
  if (head.path == kServerWide && head.method == "OPTIONS") {
    // A question about the server, not a resource: nothing to add.
    return plan;
  }
  const std::string clean = CleanRequestPath(head.path);
  if (clean != head.path) {
    plan.answer = redirect(head, clean);
    return plan;
  }
  std::string allow;
  for (const Route& r : kRoutes) {
    if (r.path != head.path) continue;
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
    if (r.method == "GET") {
      // Answered at once, without waiting for a body.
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
  try {
    return plan.route(*server_, req);
  } catch (const std::bad_alloc&) {
    try {
      return writeErr(ApiError::kInternal, "out of memory");
    } catch (const std::bad_alloc&) {
      Response r;
      r.status = 500;
      return r;
    }
  }
}

void RootHandler::LogRequest(const Request& req, int status, std::chrono::steady_clock::duration took,
                             std::string_view error, int64_t bytes_out) const {
  if (server_->Stats != nullptr) {
    server_->Stats->CountRequest(RouteSlot(req.path), req.method, status, took,
                                 static_cast<int64_t>(req.body.size()), bytes_out);
  }
  const bool unlogged = req.path == kHealthPath || req.path == kMetricsPath || req.path == kServerWide;
  if (server_->Log == nullptr || (unlogged && error.empty())) return;
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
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
  LogRequest(req, r.status, std::chrono::steady_clock::now() - start, {},
             req.method == "HEAD" ? 0 : static_cast<int64_t>(r.body.size()));
  return r;
}

}  // namespace api
