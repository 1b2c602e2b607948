// The HTTP/1.1 transport under the API: a listening socket, one coroutine
// per connection, keep-alive, and graceful shutdown. Built on Boost.Beast,
// which stays inside the transport's units; callers see only this class.
// The transport is split by concern, each unit's header stating its rules:
//   admission.h  the memory budget's rules for a request's share;
//   intake.h     reading a head and a body off the wire;
//   framing.h    whether a head can be taken as a request, and its target;
//   answer.h     serializing and writing answers;
//   listener.cpp accepting, the connection's loop and one request's flow.
//
// Limits, as the service promises them:
//   - a request's header block must arrive within 10 s (counted from the
//     connection's acceptance for its first request, from the request's
//     first byte afterwards); idle keep-alive connections, bodies and
//     responses have no time limit;
//   - the header block may take 1 MiB + 4096 bytes, counted as received
//     from the request line's first byte to the blank line's end; beyond
//     that 431 (the trailer section of a chunked body likewise);
//   - bodies are read up to kMaxBodyBytes (one byte more marks the request
//     body_too_large and the connection closes after the answer);
//   - bodies, heads past their first 64 KiB and answers held at once stay
//     within one MemoryBudget (budget.h): a computing request whose share
//     does not fit is answered 503 "busy" with "Retry-After: 1" before its
//     body is read, and the connection closes. A request's share is four
//     times its body (the body, what the route decodes from it, its answer)
//     plus 64 KiB; memory itself grows only with the bytes that arrive.
//
// Whatever a request throws, from Beast, a route or the allocator, ends
// that request alone: it is answered 500 "internal" (431 when it came from
// a field too large to hold) if no byte of an answer has been written yet,
// logged once as its request record with an `error` attribute, and the
// connection closes. No exception leaves a connection or an I/O thread.
//
// Route work runs off the I/O threads: embed requests on their own workers
// (they queue on the model anyway), large score requests on others, so that
// a health probe or a score never waits behind an embedding. Score bodies
// up to 64 KiB (a few hundred candidates) are answered on the I/O thread.
//
// Thread safety: Shutdown may be called from any thread while Serve runs
// on another. Everything else belongs to the thread that made the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/server.h"
#include "base/error.h"

namespace api {

// The stages of a request, for ListenOptions::fault.
enum class Stage { kHead, kBody, kHandler, kWrite };

struct ListenOptions {
  // Bytes of bodies, large heads and answers held at once; 0 means
  // DefaultMemoryBudget() (SPEAKER_MEMORY_BUDGET or half the memory).
  int64_t memory_budget = 0;
  // Test seam: called at each stage of every request (kHead once the head
  // is parsed, kBody once the body is read, kHandler on the route's thread
  // before the route runs, kWrite before the answer is written); whatever it
  // throws is handled as a fault of that stage.
  std::function<void(Stage)> fault;
};

class HttpServer {
 public:
  // Binds and listens on `addr` in host:port form (an empty host means every
  // interface; port 0 lets the system choose). The handler is copied; the
  // Server it refers to must outlive this object. No thread is started
  // here. Errors: "listen tcp <addr>: <reason>"; those of
  // DefaultMemoryBudget.
  static base::Result<std::unique_ptr<HttpServer>> Listen(const std::string& addr, RootHandler handler,
                                                          ListenOptions options = {});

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
