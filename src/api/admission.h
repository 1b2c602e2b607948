// Admission to the memory budget: the rules by which one request holds a
// share of the server's MemoryBudget (budget.h), in one place. Part of the
// HTTP transport (listener.h).
//
// A request's share:
//   - a head past its first 64 KiB takes twice what is buffered while it
//     is read (the buffer may double), and gives it back once parsed;
//   - a computing request with a declared body takes BodyShare(declared)
//     from its head, before a 100 Continue invites the body; a chunked body
//     takes BodyShare(received + next read) read by read;
//   - what a route builds past three times its body asks for more
//     (Request::hold), through RouteHold;
//   - the share ends with the request.
// A share that does not fit is answered 503 "busy" with Retry-After
// (respond.h) and the connection closes.
//
// After a request that held more than kTrimAfter, the Trimmer hands freed
// memory back to the system once the server has been quiet for a second.
//
// Thread safety: the functions keep no state; a Trimmer may be used from
// any thread.
#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>.
#include <utility>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "api/budget.h"
#include "api/http.h"

namespace api {

// A computing request's share: this many times its body (the body, what
// the route decodes from it, which is at most twice its size, and the
// answer), plus kShareSlack.
inline constexpr int64_t kHoldFactor = 4;
inline constexpr int64_t kShareSlack = 64 << 10;
// A head's first bytes that are not counted.
inline constexpr size_t kFreeHeadBytes = 65536;

// The share for a body of `bytes` (counted up to one past kMaxBodyBytes).
int64_t BodyShare(uint64_t bytes);

// Grows `share` to what reading a head takes with `buffered` bytes held and
// `want` more asked for. False when the budget has no room.
bool AdmitHeadRead(BudgetShare& share, size_t buffered, size_t want);

// Request::hold for `req`: room for `bytes` besides its body, in `share`.
bool RouteHold(BudgetShare& share, const Request& req, int64_t bytes);

// Gives freed memory back to the system after large requests.
class Trimmer {
 public:
  Trimmer(boost::asio::io_context& ioc, const MemoryBudget& budget) : ioc_(ioc), budget_(budget) {}

  // Called as a request ends with the share it held. After one that held
  // more than 1 MiB: once a second has passed with no other such request
  // and no share held, hands freed memory back to the system, so that a
  // burst does not leave the process at its peak. (At once after each
  // request it would make the next one fault every page in again: 20-50 ms
  // on a 22 MB body.)
  void Ended(int64_t held);

 private:
  boost::asio::io_context& ioc_;
  const MemoryBudget& budget_;
  std::atomic<uint64_t> large_{0};
};

}  // namespace api
