// Admission to the memory budget: the rules by which one request holds a
// share of the server's MemoryBudget (budget.h), in one place. Part of the
// HTTP transport (listener.h).
//
// The budget holds memory in use or about to be, never what a client
// declares. A request's share:
//   - its head: while it is read past its first 64 KiB, twice what is
//     buffered (the buffer may double); while it is parsed, the buffer and
//     the room the fields take (their bytes plus 8 each); once parsed, what
//     the parsed head occupies, for as long as the request holds it. A head
//     within 64 KiB is counted but never refused;
//   - its body, as the bytes arrive: before each read, what has arrived
//     plus what the socket holds for this read. A declared length takes
//     nothing ahead;
//   - once the body is whole, BodyShare(body): four times the body plus
//     64 KiB (the body, what the route decodes from it, its answer); what a
//     route builds past that asks for more (Request::hold, RouteHold);
//   - everything is given back when the request ends, however it ends.
// A body whose BodyShare could never fit in the whole budget (more than
// MaxBody bytes) is refused with the handler's TooLarge (handler.h), which
// states that limit: from its head when its length is declared, once that
// many bytes have arrived when it is chunked; the connection closes. Only
// when the share does not fit now is a request refused with the handler's
// Busy (a 503 with Retry-After): before the body bytes it had no room for
// (the connection closes), or after a whole body (the connection stays).
//
// After any release of more than 1 MiB (summed across requests), the
// Trimmer hands freed memory back to the system once a second has passed
// without another.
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

#include "http/budget.h"
#include "http/message.h"

namespace http {

// A computing request's share once its body is whole: this many times its
// body, plus kShareSlack.
inline constexpr int64_t kHoldFactor = 4;
inline constexpr int64_t kShareSlack = 64 << 10;
// A head within this many bytes is never refused for memory.
inline constexpr size_t kFreeHeadBytes = 65536;

// The share for a whole body of `bytes` (counted up to one past
// kMaxBodyBytes).
int64_t BodyShare(uint64_t bytes);

// The longest body whose BodyShare fits in the whole of `budget` beside a
// head within kFreeHeadBytes.
int64_t MaxBody(const MemoryBudget& budget);

// Grows `share` to what reading a head takes with `buffered` bytes held and
// `want` more asked for. False when the budget has no room.
bool AdmitHeadRead(BudgetShare& share, size_t buffered, size_t want);

// Grows `share` to what parsing a head of `head_bytes` and `fields` lines
// takes, with `buffered` bytes in the read buffer. False when the budget
// has no room (never for a head within kFreeHeadBytes).
bool AdmitHeadParse(BudgetShare& share, size_t buffered, size_t head_bytes, size_t fields);

// Sets `share` to what the parsed head of `req` occupies, with `buffered`
// bytes left in the read buffer.
void HoldParsedHead(BudgetShare& share, const Request& req, size_t buffered);

// Grows `share` to hold `bytes` of body received so far. False when the
// budget has no room.
bool AdmitBodyBytes(BudgetShare& share, size_t bytes);

// Request::hold for `req`: room for `bytes` besides its body, in `share`.
bool RouteHold(BudgetShare& share, const Request& req, int64_t bytes);

// Gives freed memory back to the system after large releases.
class Trimmer {
 public:
  Trimmer(boost::asio::io_context& ioc) : ioc_(ioc) {}

  // Called with every release from the budget (MemoryBudget's hook). Once
  // more than 1 MiB has been given back since the last trim, and then a
  // second has passed with no further such release, hands freed memory
  // back to the system, so that a burst does not leave the process at its
  // peak. (At once after each release it would make the next request fault
  // every page in again: 20-50 ms on a 22 MB body.)
  void Released(int64_t bytes);
  // Schedules nothing more: the I/O context is going away.
  void Stop() { stopped_ = true; }

 private:
  boost::asio::io_context& ioc_;
  std::atomic<int64_t> pending_{0};
  std::atomic<uint64_t> mark_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace http
