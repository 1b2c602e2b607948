// Metrics: what the service counts about its requests and its model, for
// GET /metrics in the Prometheus text format (version 0.0.4).
//
//   tindrel_http_requests_total{route="/v1/score",method="POST",code="2xx"} 1042
//   tindrel_http_request_duration_seconds_bucket{route="/v1/score",le="0.001"} 1040
//
// Counting must cost next to nothing on the hottest route (a score pair
// answers in tens of microseconds), so every counter lives in one of
// kShards cache-line-aligned blocks and a thread only ever adds to its own
// block with relaxed atomic adds: no lock, no line shared between cores.
// A scrape sums the blocks. A sum read while requests are being counted
// may miss the requests of that instant; it never goes backwards.
//
// Routes are counted by their index in a table of route paths the caller
// gives when writing (the server's route table), with one more slot for
// requests no route names; label values therefore never come from a
// client.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace api {

class Metrics {
 public:
  // Route slots: the server's routes, then "other" for the rest.
  static constexpr int kRoutes = 12;
  // Upper bounds of the request duration buckets, in seconds (as written
  // in the `le` label). One set for every route, so that routes can be
  // summed: from 100 us (a score pair, a health probe) through tens of
  // milliseconds (one embedding) to a minute (diarizing an hour of audio).
  static constexpr std::array<std::string_view, 18> kBuckets = {
      "0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05",
      "0.1",    "0.25",    "0.5",    "1",     "2.5",    "5",     "10",   "25",    "60"};

  // What the HTTP layer knows and the route table does not: its memory
  // budget and its open connections. Read at every scrape.
  struct ListenerGauges {
    int64_t budget_in_use = 0;
    int64_t budget_limit = 0;
    int64_t connections = 0;
  };

  // A request in flight: counted from routing until the object ends (its
  // answer written or the request abandoned). Move-only; a default one
  // counts nothing.
  class InFlight {
   public:
    InFlight() = default;
    explicit InFlight(Metrics* m);
    ~InFlight();
    InFlight(InFlight&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    InFlight& operator=(InFlight&& o) noexcept;
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    Metrics* m_ = nullptr;
  };

  Metrics();

  // One finished request: its route slot (kRoutes - 1 or more for "other"),
  // method, status, time from routing to answer, body bytes read and body
  // bytes answered. A 503 also counts as a busy answer.
  void CountRequest(int route, std::string_view method, int status, std::chrono::steady_clock::duration took,
                    int64_t bytes_in, int64_t bytes_out);

  // One model run that took `took`.
  void CountModelRun(std::chrono::steady_clock::duration took);

  // `samples` samples (16 kHz) of audio a route embedded or diarized.
  void CountAudio(int route, int64_t samples);

  // Where the listener's gauges come from; nullptr when no listener runs.
  void SetListenerGauges(std::function<ListenerGauges()> source);

  // Appends every metric above in the text format, with `routes` naming the
  // route slots in order (at most kRoutes - 1; the rest are "other"). The
  // slots in `audio_routes` always show their audio count, 0 included.
  void Write(std::string& out, std::span<const std::string_view> routes, std::span<const int> audio_routes) const;

 private:
  static constexpr int kMethods = 8;  // see methodIndex
  static constexpr int kClasses = 5;  // 1xx .. 5xx
  static constexpr int kBucketSlots = static_cast<int>(kBuckets.size()) + 1;  // + the overflow past the last

  struct alignas(64) Shard {
    std::atomic<uint64_t> requests[kRoutes][kMethods][kClasses];
    std::atomic<uint64_t> buckets[kRoutes][kBucketSlots];
    std::atomic<uint64_t> duration_ns[kRoutes];
    std::atomic<uint64_t> bytes_in[kRoutes];
    std::atomic<uint64_t> bytes_out[kRoutes];
    std::atomic<uint64_t> busy[kRoutes];
    std::atomic<uint64_t> audio_samples[kRoutes];
    std::atomic<uint64_t> model_runs;
    std::atomic<uint64_t> model_ns;
    std::atomic<int64_t> in_flight;
  };
  static constexpr int kShards = 16;

  Shard& mine();
  template <class F>
  uint64_t sumOf(F&& field) const;

  std::array<Shard, kShards> shards_;
  // Bucket bounds in nanoseconds, parsed from kBuckets.
  std::array<int64_t, kBuckets.size()> bounds_ns_;
  mutable std::mutex source_mu_;
  std::function<ListenerGauges()> source_;
};

// Writes a label value in quotes with the format's three escapes
// (backslash, double quote, line feed).
void AppendLabelValue(std::string& out, std::string_view v);

// Writes a metric's "# HELP" and "# TYPE" lines.
void AppendMetricHeader(std::string& out, std::string_view name, std::string_view type, std::string_view help);

}  // namespace api
