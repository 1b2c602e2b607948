// The HTTP/1.1 transport under the API: a listening socket, one coroutine
// per connection, keep-alive, and graceful shutdown. Built on Boost.Beast,
// which stays inside listener.cpp; callers see only this class.
//
// Limits, as the service promises them:
//   - a request's header block must arrive within 10 s (counted from the
//     connection's acceptance for its first request, from the request's
//     first byte afterwards); idle keep-alive connections, bodies and
//     responses have no time limit;
//   - the header block may take 1 MiB + 4096 bytes; beyond that 431;
//   - bodies are read up to kMaxBodyBytes (one byte more marks the request
//     body_too_large and the connection closes after the answer).
//
// Route work runs off the I/O threads: embed requests on their own workers
// (they queue on the model anyway), score requests on others, so that a
// health probe or a score never waits behind an embedding.
//
// Thread safety: Shutdown may be called from any thread while Serve runs
// on another. Everything else belongs to the thread that made the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "api/server.h"
#include "base/error.h"

namespace api {

class HttpServer {
 public:
  // Binds and listens on `addr` in host:port form (an empty host means every
  // interface; port 0 lets the system choose). The handler is copied; the
  // Server it refers to must outlive this object. No thread is started
  // here. Errors: "listen tcp <addr>: <reason>".
  static base::Result<std::unique_ptr<HttpServer>> Listen(const std::string& addr, RootHandler handler);

  // Stops every thread, waiting for work in progress on the route workers
  // to end (close the engine first to cut a long embedding short).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound address, host:port ("127.0.0.1:41234", "[::]:8080").
  std::string Address() const;
  uint16_t Port() const;

  // Serves until a Shutdown has finished (returns ok) or accepting fails
  // (returns that error). Starts the I/O threads and the route workers.
  base::Error Serve();

  // Stops accepting, closes idle connections, and waits until the busy ones
  // have answered their current request or `deadline` has passed; then makes
  // Serve return. Only the first call does anything; later calls return at
  // once.
  void Shutdown(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace api
