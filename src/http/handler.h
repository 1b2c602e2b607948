// Handler: what the HTTP transport (listener.h) asks of the application
// behind it. The transport reads requests off the wire and writes answers;
// the handler decides from a request's head how it is answered, runs the
// route on the whole request, makes the answers the transport refuses a
// request with, and records every request once.
//
// A request goes through a handler like this:
//   1. Begin(head), once the head is parsed: either an answer at once (no
//      body is read), or a Call to run on the whole request, and where;
//   2. the body is read (within the memory budget; a request refused there
//      gets Busy or TooLarge);
//   3. Call::Run(request), on the I/O thread or a worker (Work);
//   4. LogRequest, once, before the answer is written; the Plan (and its
//      Call) lives until the request has ended, however it ends.
//
// Thread safety: every member may be called from any thread, for any
// number of requests at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "http/message.h"

namespace http {

// Where a request's Call runs once its body is in.
enum class Work {
  // Short work: on the I/O thread when the body is within
  // kInlineBodyBytes (listener.h), else on a worker of the short-work pool.
  kShort,
  // Work that waits its turn for a shared resource (a model): on one of
  // kQueuedWorkers workers, so that it never holds up short work.
  kQueued,
};

// One request's route, chosen from its head. Whatever it holds lives until
// the request has ended.
class Call {
 public:
  virtual ~Call() = default;
  // Answers the complete request. Whatever it throws, an allocation
  // failure included, is a fault of this request: the transport answers
  // it 500 (Handler::Internal), logs it and closes the connection.
  virtual Response Run(const Request& req) const = 0;
};

// What to do with a request, decided from its head.
struct Plan {
  bool answered = false;  // `answer` is the response; read no body
  Response answer;
  Work work = Work::kShort;
  // Runs the route when not answered; may be set when answered too, to
  // hold something for as long as the request lasts.
  std::unique_ptr<Call> call;
};

// What the transport reports of itself while it listens.
struct Gauges {
  int64_t budget_in_use = 0;  // bytes of the memory budget held
  int64_t budget_limit = 0;   // the budget's size
  int64_t connections = 0;    // connections open
};

class Handler {
 public:
  virtual ~Handler() = default;

  // Routing, redirects, method checks and authentication, from the head
  // (method, path, query, headers) alone.
  virtual Plan Begin(const Request& head) const = 0;

  // Records a finished request once, before its answer is written:
  // `status` answered after `took`, with `bytes_out` body bytes (0 for
  // HEAD). `error` is set for a request that failed inside the server.
  virtual void LogRequest(const Request& req, int status, std::chrono::steady_clock::duration took,
                          std::string_view error = {}, int64_t bytes_out = 0) const = 0;

  // Records a fault outside any request's record.
  virtual void LogFault(std::string_view error) const = 0;

  // The answers the transport refuses a request with after its head:
  // the memory budget has no room for it now (a 503 that asks for a
  // retry); its body is longer than `max_body`, the most the whole budget
  // could ever hold (413); it failed inside the server (500).
  virtual Response Busy() const = 0;
  virtual Response TooLarge(int64_t max_body) const = 0;
  virtual Response Internal() const = 0;

  // Called with a reader of the transport's gauges once it listens, and
  // with null before the transport goes away; in between, the reader may
  // be called from any thread.
  virtual void WatchGauges(std::function<Gauges()> gauges) const { (void)gauges; }
};

}  // namespace http
