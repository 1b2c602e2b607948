/*
 * Applies the share rules to a request's BudgetShare at each stage (head read, head parse, parsed
 * head, body bytes, route holds), and batches budget releases into one delayed malloc_trim.
 */
#include "http/admission.h"

#include <malloc.h>

#include <algorithm>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>

namespace http {

namespace {

constexpr int64_t kTrimAfter = 1 << 20;
constexpr auto kTrimDelay = std::chrono::seconds(1);

}  // namespace

// Example: a 1 MiB body gives 4 × 1048576 + 65536 = 4259840 bytes; the clamp bounds the product
// for larger counts.
int64_t BodyShare(uint64_t bytes) {
  return kHoldFactor * static_cast<int64_t>(std::min<uint64_t>(bytes, kMaxBodyBytes + 1)) + kShareSlack;
}

// Example: a 64 MiB budget gives (67108864 − 65536 − 65536) / 4 = 16744448 bytes; a budget smaller
// than the slack plus the free head gives 0.
int64_t MaxBody(const MemoryBudget& budget) {
  // Room is left for a head within kFreeHeadBytes beside it.
  return std::max<int64_t>(0, (budget.limit() - kShareSlack - static_cast<int64_t>(kFreeHeadBytes)) / kHoldFactor);
}

bool AdmitHeadRead(BudgetShare& share, size_t buffered, size_t want) {
  if (buffered + want <= kFreeHeadBytes) return true;
  // Twice the bytes, since growing the buffer may reallocate it at double its size.
  return share.GrowTo(2 * static_cast<int64_t>(buffered + want));
}

bool AdmitHeadParse(BudgetShare& share, size_t buffered, size_t head_bytes, size_t fields) {
  const int64_t total = static_cast<int64_t>(buffered + head_bytes + 8 * fields);
  if (head_bytes <= kFreeHeadBytes) {
    share.GrowAnyway(total);
    return true;
  }
  return share.GrowTo(total);
}

void HoldParsedHead(BudgetShare& share, const Request& req, size_t buffered) {
  const int64_t total = static_cast<int64_t>(req.headers.MemoryBytes() + req.method.capacity() + buffered);
  share.ShrinkTo(total);
  // Shrinking then growing leaves the share at exactly total whether the parsed head takes more or
  // less than was admitted.
  share.GrowAnyway(total);
}

bool AdmitBodyBytes(BudgetShare& share, size_t bytes) { return share.GrowTo(static_cast<int64_t>(bytes)); }

bool RouteHold(BudgetShare& share, const Request& req, int64_t bytes) {
  return share.GrowTo(static_cast<int64_t>(req.body.capacity()) + bytes + kShareSlack);
}

void Trimmer::Released(int64_t bytes) {
  if (pending_.fetch_add(bytes, std::memory_order_relaxed) + bytes <= kTrimAfter || stopped_) return;
  // Each qualifying release bumps the mark, so only the timer of the latest one still sees its own
  // mark and trims; earlier timers return.
  const uint64_t mark = ++mark_;
  auto timer = std::make_shared<boost::asio::steady_timer>(ioc_, kTrimDelay);
  timer->async_wait([this, mark, timer](boost::system::error_code ec) {
    if (ec || mark_ != mark) return;
    pending_ = 0;
    malloc_trim(0);
  });
}

}  // namespace http
