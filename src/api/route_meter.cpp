/*
 * Builds one request's memory meter and makes a JSON writer count each buffer it grows by on that
 * meter.
 */
#include "api/route_meter.h"

namespace api {

MemoryMeter RouteMeter(const Request& req) {
  const int64_t covered = 3 * static_cast<int64_t>(req.body.capacity());
  MemoryMeter::Grow grow;
  // Totals up to three times the body's capacity pass without asking req.hold; for example, a
  // capacity of 1000 bytes covers 3000.
  if (req.hold) grow = [&req, covered](int64_t total) { return total <= covered || req.hold(total); };
  return MemoryMeter(std::move(grow));
}

void CountAnswer(base::JsonWriter& w, MemoryMeter& meter) {
  w.SetGrowthCheck([&meter](int64_t bytes) { return meter.Add(bytes); });
}

}  // namespace api
