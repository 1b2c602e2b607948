// What the route tests share: a Server over a fake embedder, with the log
// lines it writes captured, and the error envelope as the routes write it.
//
// With TINDREL_ANSWERS naming a file, every answer served through a fixture
// is appended to it as one JSON line (method, path, status, content_type,
// headers, body), for the check of real answers against the OpenAPI
// description (tests/openapi/check_answers.mjs).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http.h"
#include "api/server.h"
#include "base/json_write.h"
#include "base/log.h"
#include "speaker/engine.h"

namespace api_test {

// The error envelope, line feed included.
inline std::string Envelope(std::string_view code, std::string_view message) {
  return R"({"error":{"code":")" + std::string(code) + R"(","message":")" + std::string(message) + "\"}}\n";
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request as the HTTP layer hands it to the routes: the target split at
// its '?', the path unescaped (kept as written when it does not unescape).
inline api::Request MakeRequest(std::string method, std::string_view target, std::string body = "",
                                Headers headers = {}) {
  api::Request r;
  r.method = std::move(method);
  const size_t q = target.find('?');
  const std::string_view path = target.substr(0, q);
  r.path = api::UnescapePath(path).value_or(std::string(path));
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  r.content_length = static_cast<int64_t>(body.size());
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// A POST of `body`, with that Content-Type unless it is nullptr.
inline api::Request Post(std::string_view target, std::string body, const char* content_type) {
  Headers headers;
  if (content_type != nullptr) headers.emplace_back("Content-Type", content_type);
  return MakeRequest("POST", target, std::move(body), std::move(headers));
}

// The value of the answer's header `name`, or "<none>".
inline std::string Header(const api::Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (api::EqualFold(k, name)) return v;
  }
  return "<none>";
}

// Appends `r`, the answer to `req`, to the file TINDREL_ANSWERS names.
inline void RecordAnswer(const api::Request& req, const api::Response& r) {
  const char* file = std::getenv("TINDREL_ANSWERS");
  if (file == nullptr || *file == '\0') return;
  base::JsonWriter w;
  std::string content_type;
  w.BeginObject();
  w.Key("method");
  w.String(req.method);
  w.Key("path");
  w.String(req.path);
  w.Key("status");
  w.Int(r.status);
  w.Key("headers");
  w.BeginObject();
  for (const auto& [name, value] : r.headers) {
    std::string lower;
    for (const char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower == "content-type") content_type = value;
    w.Key(lower);
    w.String(value);
  }
  w.EndObject();
  w.Key("content_type");
  w.String(content_type);
  w.Key("body");
  w.String(r.body);
  w.EndObject();
  if (!w.ok()) return;
  std::string line = w.Take();
  line += '\n';
  if (FILE* f = std::fopen(file, "a")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

// A Server with model name "test-model", version "0.1.0" and the given
// keys, over a `Fake` embedder made from `fake_args`. Requests go through
// the whole root handler (log, routes, keys); `lines` holds the log.
template <class Fake>
struct ServerFixture {
  template <class... Args>
  explicit ServerFixture(std::vector<std::string> keys = {}, Args&&... fake_args)
      : fake(std::forward<Args>(fake_args)...) {
    engine.Model = "test-model";
    engine.E = &fake;
    server.Engine = &engine;
    server.Version = "0.1.0";
    server.Keys = std::move(keys);
    server.Log = &log;
  }
  api::Response serve(const api::Request& r) {
    api::Response answer = server.Handler().Serve(r);
    RecordAnswer(r, answer);
    return answer;
  }

  // Serves `r` with room for whatever it asks to hold; `most` is the
  // largest hold it asked for.
  api::Response serveMeasured(api::Request r, int64_t& most) {
    most = 0;
    r.hold = [&most](int64_t bytes) {
      most = std::max(most, bytes);
      return true;
    };
    return serve(r);
  }
  // Serves `r` with room for holds below `room` bytes only.
  api::Response serveWithRoom(api::Request r, int64_t room) {
    r.hold = [room](int64_t bytes) { return bytes < room; };
    return serve(r);
  }

  Fake fake;
  speaker::Engine engine;
  std::vector<std::string> lines;
  base::Logger log{[this](std::string_view line) { lines.emplace_back(line); }};
  api::Server server;
};

}  // namespace api_test
