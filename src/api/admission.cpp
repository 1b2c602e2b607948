/*
 * Works out how much of the memory budget a request may take: the share for a body, head reads and
 * route holds. It also trims the heap once after large requests. BodyShare caps the byte count
 * before it multiplies, so a huge declared length cannot overflow.
 */
#include "api/admission.h"

#include <malloc.h>

#include <algorithm>
#include <memory>

#include <boost/asio/steady_timer.hpp>

namespace api {

namespace {

constexpr int64_t kTrimAfter = 1 << 20;
constexpr auto kTrimDelay = std::chrono::seconds(1);

}  // namespace

int64_t BodyShare(uint64_t bytes) {
  return kHoldFactor * static_cast<int64_t>(std::min<uint64_t>(bytes, kMaxBodyBytes + 1)) + kShareSlack;
}

bool AdmitHeadRead(BudgetShare& share, size_t buffered, size_t want) {
  if (buffered + want <= kFreeHeadBytes) return true;
  return share.GrowTo(2 * static_cast<int64_t>(buffered + want));
}

bool RouteHold(BudgetShare& share, const Request& req, int64_t bytes) {
  return share.GrowTo(static_cast<int64_t>(req.body.capacity()) + bytes + kShareSlack);
}

void Trimmer::Ended(int64_t held) {
  if (held <= kTrimAfter) return;
  // Each large request bumps large_, so an earlier timer sees a newer mark and does nothing. The
  // shared_ptr the callback captures keeps the timer alive until it fires.
  const uint64_t mark = ++large_;
  auto timer = std::make_shared<boost::asio::steady_timer>(ioc_, kTrimDelay);
  timer->async_wait([this, mark, timer](boost::system::error_code ec) {
    if (!ec && large_ == mark && budget_.in_use() == 0) malloc_trim(0);
  });
}

}  // namespace api
