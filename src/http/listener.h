// The HTTP/1.1 transport: a listening socket, one coroutine per
// connection, keep-alive, and graceful shutdown, in front of a Handler
// (handler.h) that routes and answers. Built on Boost.Beast, which stays
// inside the transport's units; callers see only this class. The
// transport is split by concern, each unit's header stating its rules:
//   handler.h    what the transport asks of the application;
//   admission.h  the memory budget's rules for a request's share;
//   intake.h     reading a head and a body off the wire;
//   framing.h    whether a head can be taken as a request, and its target;
//   answer.h     serializing and writing answers;
//   listener.cpp accepting, the connection's loop and one request's flow.
//
// Limits, as the service promises them:
//   - a request's header block must arrive within 10 s (counted from the
//     connection's acceptance for its first request, from the request's
//     first byte afterwards); idle keep-alive connections have no time
//     limit;
//   - the header block may take 1 MiB + 4096 bytes, counted as received
//     from the request line's first byte to the blank line's end; beyond
//     that 431 (the trailer section of a chunked body likewise);
//   - bodies are read up to kMaxBodyBytes (one byte more marks the request
//     body_too_large and the connection closes after the answer);
//   - a body must keep ListenOptions::pace (pace.h): by default no wait of
//     more than 10 s for its next bytes, and the whole of it within 30 s
//     plus one second per 32 KiB; past that it is cut off ("body timed
//     out", answered as a broken transfer) and the connection closes. An
//     answer likewise: a client that stops taking it is cut off, the
//     connection closed and the answer freed;
//   - heads, bodies and what routes build from them stay within one
//     MemoryBudget, by the rules of admission.h: memory in use or about to
//     be, never a declared length. A body whose share could never fit in
//     the whole budget is answered Handler::TooLarge, stating the longest
//     body that fits; a request the budget has no room for now is answered
//     Handler::Busy.
//
// Whatever a request throws, from Beast, a route or the allocator, ends
// that request alone: it is answered Handler::Internal (431 when it came
// from a field too large to hold) if no byte of an answer has been written yet,
// logged once as its request record with an `error` attribute, and the
// connection closes. No exception leaves a connection or an I/O thread.
//
// Route work runs off the I/O threads: queued work (Work::kQueued, an
// embedding that waits for the model) on its own workers, other work with a
// large body on others, so that a health probe or a score never waits
// behind an embedding. Short work on bodies up to kInlineBodyBytes (a score
// of a few hundred candidates) is answered on the I/O thread.
// While a route works on a worker, its client is watched: one that goes
// away cancels the request's Context (client_watch.h).
//
// Thread safety: Shutdown may be called from any thread while Serve runs
// on another. Everything else belongs to the thread that made the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/budget.h"
#include "http/handler.h"
#include "http/pace.h"

namespace http {

// Short work on a body up to this size runs on the I/O thread: cheaper
// than a hop to a worker and back.
inline constexpr size_t kInlineBodyBytes = 64 << 10;

// How many Work::kQueued requests are worked on at once. Their model runs
// take turns a window at a time (speaker::ModelLanes), so a request in
// progress waits for one run of each of the others, not for all of them;
// a request beyond these waits for a worker, behind whole requests. Each
// holds its share of the memory budget either way.
inline constexpr unsigned kQueuedWorkers = 16;

// The stages of a request, for ListenOptions::fault.
enum class Stage { kHead, kBody, kHandler, kWrite };

struct ListenOptions {
  // Bytes of heads, bodies and what routes build from them held at once;
  // 0 means DefaultMemoryBudget() (SPEAKER_MEMORY_BUDGET or half the
  // memory).
  int64_t memory_budget = 0;
  // How long a slow body or a slow reader of an answer is waited for
  // (pace.h); tests shorten it.
  Pace pace;
  // Test seam: called at each stage of every request (kHead once the head
  // is parsed, kBody once the body is read, kHandler on the route's thread
  // before the route runs, kWrite before the answer is written); whatever it
  // throws is handled as a fault of that stage.
  std::function<void(Stage)> fault;
};

class HttpServer {
 public:
  // Binds and listens on `addr` in host:port form (an empty host means every
  // interface; port 0 lets the system choose), for `handler`, which the
  // server owns. No thread is started here. Errors: "listen tcp <addr>:
  // <reason>"; those of DefaultMemoryBudget.
  static base::Result<std::unique_ptr<HttpServer>> Listen(const std::string& addr,
                                                          std::unique_ptr<const Handler> handler,
                                                          ListenOptions options = {});

  // Stops every thread, waiting for work in progress on the route workers
  // to end (close the engine first to cut a long embedding short).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound address, host:port ("127.0.0.1:41234", "[::]:8080").
  std::string Address() const;
  uint16_t Port() const;

  // The memory budget requests share, for what else the process holds
  // that should count against it (the voices' catalogue). Lives as long
  // as this object.
  MemoryBudget& Budget();

  // Serves until a Shutdown has finished (returns ok) or accepting fails
  // (returns that error). Starts the I/O threads and the route workers.
  base::Error Serve();

  // Stops accepting, closes idle connections, and waits until the busy ones
  // have answered their current request or `deadline` has passed; then
  // cancels the Context of every request still worked on (Request::cancel)
  // and makes Serve return. Only the first call does anything; later calls
  // return at once.
  void Shutdown(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
