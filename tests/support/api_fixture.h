// What the route tests share: a Server over a fake embedder, with the log
// lines it writes captured, and the error envelope as the routes write it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/server.h"
#include "base/log.h"
#include "speaker/engine.h"

namespace api_test {

// The error envelope, line feed included.
inline std::string Envelope(std::string_view code, std::string_view message) {
  return R"({"error":{"code":")" + std::string(code) + R"(","message":")" + std::string(message) + "\"}}\n";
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
  api::Response serve(const api::Request& r) { return server.Handler().Serve(r); }

  Fake fake;
  speaker::Engine engine;
  std::vector<std::string> lines;
  base::Logger log{[this](std::string_view line) { lines.emplace_back(line); }};
  api::Server server;
};

}  // namespace api_test
