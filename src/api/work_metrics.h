// WorkMetrics: how the requests share the model, for GET /metrics.
//
//   tindrel_model_queue_depth 3
//   tindrel_model_queue_wait_seconds_bucket{le="0.01"} 1040
//   tindrel_model_run_seconds_bucket{le="0.005"} 998
//   tindrel_http_requests_abandoned_total{route="/v1/diarize"} 2
//
// The model's lanes (speaker/model_lanes.h) report their queue and each
// run here; the request log counts the requests whose work was stopped
// because the client went away (or shutdown's deadline passed). A run is
// one model run or one piece of speech detection.
//
// Thread safety: every member may be called from any thread; counting is
// a few relaxed atomic adds.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "api/metrics.h"
#include "speaker/model_lanes.h"

namespace api {

class WorkMetrics final : public speaker::LaneObserver {
 public:
  // Upper bounds of the wait and run buckets, in seconds: from a window of
  // the stand-in model (about a millisecond) to a whole-clip run of hours.
  static constexpr std::array<std::string_view, 17> kBuckets = {
      "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
      "0.5",    "1",     "2.5",    "5",     "10",   "30",    "120",  "600"};

  WorkMetrics();

  void QueueDepth(int64_t waiting) override;
  void Waited(std::chrono::steady_clock::duration waited) override;
  void Ran(std::chrono::steady_clock::duration ran) override;

  // One request of route slot `route` (RouteSlot) abandoned.
  void CountAbandoned(int route);

  // Appends the four families in the text format; `routes` names the route
  // slots as Metrics::Write's do, and the slots in `always` show their
  // count, 0 included.
  void Write(std::string& out, std::span<const std::string_view> routes, std::span<const int> always) const;

 private:
  static constexpr int kSlots = static_cast<int>(kBuckets.size()) + 1;
  struct Histogram {
    std::array<std::atomic<uint64_t>, kSlots> counts{};
    std::atomic<uint64_t> sum_ns{0};
  };
  void observe(Histogram& h, std::chrono::steady_clock::duration d);
  void write(std::string& out, std::string_view name, std::string_view help, const Histogram& h) const;

  std::array<int64_t, kBuckets.size()> bounds_ns_;
  std::atomic<int64_t> depth_{0};
  Histogram wait_, run_;
  std::array<std::atomic<uint64_t>, Metrics::kRoutes> abandoned_{};
};

}  // namespace api
