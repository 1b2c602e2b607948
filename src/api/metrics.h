// Metrics: what the service counts about its requests and its model, for
// GET /metrics in the Prometheus text format (version 0.0.4).
//
//   tindrel_http_requests_total{route="/v1/score",method="POST",code="200"} 1042
//   tindrel_http_request_duration_seconds_bucket{route="/v1/score",method="POST",code="200",le="0.001"} 1040
//
// Counting must cost next to nothing on the hottest route (a score pair
// answers in tens of microseconds), so every counter lives in one of
// kShards cache-line-aligned blocks and a thread only ever adds to its own
// block with relaxed atomic adds: no lock, no line shared between cores.
// A scrape sums the blocks. A sum read while requests are being counted
// may miss the requests of that instant; it never goes backwards.
//
// Requests are counted by series: a route slot (an index in a table of
// route paths the caller gives when writing, the server's route table,
// with one more slot for requests no route names), a method (one of
// kMethodNames) and a status code (one of kCodes, else "other"). Label
// values therefore never come from a client, and there are at most
// kMaxSeries series: past that, requests of a new series are counted under
// route, method and code "other". The series the caller declares expected
// (Write's `expected`) are written from the first scrape on, at zero, so
// that a rate over the first burst of each is right.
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
#include <vector>

namespace api {

class Metrics {
 public:
  // Route slots: the server's routes, then "other" for the rest.
  static constexpr int kRoutes = 16;
  // Upper bounds of the request duration buckets, in seconds (as written
  // in the `le` label). One set for every route, so that routes can be
  // summed: from 100 us (a score pair, a health probe) through tens of
  // milliseconds (one embedding) and a minute (diarizing an hour of audio)
  // to four hours (converting the longest recording a server accepts).
  static constexpr std::array<std::string_view, 25> kBuckets = {
      "0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05",
      "0.1",    "0.25",    "0.5",    "1",     "2.5",    "5",     "10",   "25",    "60",
      "120",    "300",     "600",    "1800",  "3600",   "7200",  "14400"};
  // The methods counted by name; any other is "other".
  static constexpr std::array<std::string_view, 8> kMethodNames = {"GET",     "HEAD",  "POST", "PUT", "DELETE",
                                                                    "OPTIONS", "PATCH", "other"};
  // The status codes counted by number; any other is "other".
  static constexpr std::array<int, 21> kCodes = {100, 200, 204, 301, 304, 400, 401, 403, 404, 405, 408,
                                                 409, 413, 415, 417, 422, 431, 500, 501, 503, 505};
  // The most request series kept apart (route, method, code).
  static constexpr int kMaxSeries = 192;

  // What the HTTP layer knows and the route table does not: its memory
  // budget and its open connections. Read at every scrape.
  struct ListenerGauges {
    int64_t budget_in_use = 0;
    int64_t budget_limit = 0;
    int64_t connections = 0;
  };

  // A series written from the first scrape on: route slot, method (as in
  // kMethodNames), status code.
  struct Expected {
    int route;
    std::string_view method;
    int code;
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
  // bytes answered.
  void CountRequest(int route, std::string_view method, int status, std::chrono::steady_clock::duration took,
                    int64_t bytes_in, int64_t bytes_out);

  // One request of route slot `route` answered 503 "busy": the memory
  // budget had no room for it.
  void CountBusy(int route);

  // One model run that took `took`.
  void CountModelRun(std::chrono::steady_clock::duration took);

  // `samples` samples (16 kHz) of audio a route embedded or diarized.
  void CountAudio(int route, int64_t samples);

  // Where the listener's gauges come from; nullptr when no listener runs.
  void SetListenerGauges(std::function<ListenerGauges()> source);

  // Whether the model embeds (1) or not (0), as the server's health check
  // last found it; shown as tindrel_model_healthy once set.
  void SetModelHealthy(bool healthy);

  // A label of tindrel_build_info besides version and model, read at
  // every scrape (the model file's digest, the speech detector in use).
  // Labels are written in the order they were added.
  void AddInfoLabel(std::string name, std::function<std::string()> value);
  // Writes the info labels added, each as `,name="value"`.
  void WriteInfoLabels(std::string& out) const;

  // Appends every metric above in the text format, with `routes` naming the
  // route slots in order (at most kRoutes - 1; the rest are "other"). The
  // slots in `audio_routes` always show their audio count, 0 included; the
  // `expected` series always show, at zero before their first request.
  void Write(std::string& out, std::span<const std::string_view> routes, std::span<const int> audio_routes,
             std::span<const Expected> expected = {}) const;

 private:
  static constexpr int kMethods = static_cast<int>(kMethodNames.size());
  static constexpr int kCodeSlots = static_cast<int>(kCodes.size()) + 1;  // + "other"
  static constexpr int kBucketSlots = static_cast<int>(kBuckets.size()) + 1;  // + the overflow past the last

  // One series' counts in one shard: requests per bucket (their sum is the
  // count) and the nanoseconds they took.
  struct Cells {
    std::atomic<uint64_t> buckets[kBucketSlots];
    std::atomic<uint64_t> ns;
  };
  struct alignas(64) Shard {
    Cells series[kMaxSeries];
    std::atomic<uint64_t> bytes_in[kRoutes];
    std::atomic<uint64_t> bytes_out[kRoutes];
    std::atomic<uint64_t> busy[kRoutes];
    std::atomic<uint64_t> audio_samples[kRoutes];
    std::atomic<uint64_t> model_runs;
    std::atomic<uint64_t> model_ns;
    std::atomic<int64_t> in_flight;
  };
  static constexpr int kShards = 16;
  struct Key {
    int route, method, code;
  };

  Shard& mine();
  template <class F>
  uint64_t sumOf(F&& field) const;
  // The series of (route, method, code) slots, made on first use.
  int seriesOf(int route, int method, int code);

  std::array<Shard, kShards> shards_;
  // Bucket bounds in nanoseconds, parsed from kBuckets.
  std::array<int64_t, kBuckets.size()> bounds_ns_;
  // Series index + 1 of each (route, method, code); 0 until first used.
  std::atomic<uint8_t> series_of_[kRoutes][kMethods][kCodeSlots] = {};
  mutable std::mutex series_mu_;
  std::array<Key, kMaxSeries> keys_;  // guarded by series_mu_
  int series_count_ = 0;              // guarded by series_mu_
  static_assert(kMaxSeries < 256, "series indices are kept in a byte");

  std::atomic<int> model_healthy_{-1};  // -1 unknown
  mutable std::mutex source_mu_;
  std::function<ListenerGauges()> source_;
  std::vector<std::pair<std::string, std::function<std::string()>>> info_;
};

// Writes a label value in quotes with the format's three escapes
// (backslash, double quote, line feed).
void AppendLabelValue(std::string& out, std::string_view v);

// Writes a metric's "# HELP" and "# TYPE" lines.
void AppendMetricHeader(std::string& out, std::string_view name, std::string_view type, std::string_view help);

}  // namespace api
