/*
 * Collects the model lanes' queue depth, wait times and run times, plus abandoned requests per
 * route, in relaxed atomics, and renders them in the Prometheus text format. The bucket bounds are
 * parsed once from the kBuckets strings, so the printed le labels and the compared bounds are the
 * same values. observe files each duration into one bucket, and write turns those per-bucket
 * counts into cumulative ones.
 */
#include "api/work_metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace api {
namespace {

void appendSeconds(std::string& out, uint64_t ns) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(ns) / 1e9);
  out.append(buf, r.ptr);
}

}  // namespace

WorkMetrics::WorkMetrics() {
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    double seconds = 0;
    std::from_chars(kBuckets[i].data(), kBuckets[i].data() + kBuckets[i].size(), seconds);
    // Rounded to whole nanoseconds: "0.0005" becomes 500000.
    bounds_ns_[i] = static_cast<int64_t>(std::llround(seconds * 1e9));
  }
}

void WorkMetrics::QueueDepth(int64_t waiting) { depth_.store(waiting, std::memory_order_relaxed); }

void WorkMetrics::Waited(std::chrono::steady_clock::duration waited) { observe(wait_, waited); }

void WorkMetrics::Ran(std::chrono::steady_clock::duration ran) { observe(run_, ran); }

void WorkMetrics::CountAbandoned(int route) {
  // A route outside the slots lands in the last slot, which Write reports as "other".
  const int slot = route < 0 || route >= Metrics::kRoutes ? Metrics::kRoutes - 1 : route;
  abandoned_[static_cast<size_t>(slot)].fetch_add(1, std::memory_order_relaxed);
}

void WorkMetrics::observe(Histogram& h, std::chrono::steady_clock::duration d) {
  const int64_t ns = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  // lower_bound finds the first bound at or above ns, so a duration equal to a bound counts under
  // that le. Anything past 600 s gets index kBuckets.size(), the +Inf slot.
  const auto b = std::lower_bound(bounds_ns_.begin(), bounds_ns_.end(), ns) - bounds_ns_.begin();
  h.counts[static_cast<size_t>(b)].fetch_add(1, std::memory_order_relaxed);
  h.sum_ns.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

void WorkMetrics::write(std::string& out, std::string_view name, std::string_view help, const Histogram& h) const {
  AppendMetricHeader(out, name, "histogram", help);
  uint64_t cumulative = 0;
  // The last slot is +Inf, so after the loop cumulative holds every observation and also serves as
  // _count.
  for (int b = 0; b < kSlots; ++b) {
    cumulative += h.counts[static_cast<size_t>(b)].load(std::memory_order_relaxed);
    out += name;
    out += "_bucket{le=";
    AppendLabelValue(out, b < static_cast<int>(kBuckets.size()) ? kBuckets[static_cast<size_t>(b)] : "+Inf");
    out += "} " + std::to_string(cumulative) + "\n";
  }
  out += name;
  out += "_sum ";
  appendSeconds(out, h.sum_ns.load(std::memory_order_relaxed));
  out += "\n";
  out += name;
  out += "_count " + std::to_string(cumulative) + "\n";
}

void WorkMetrics::Write(std::string& out, std::span<const std::string_view> routes, std::span<const int> always) const {
  AppendMetricHeader(out, "tindrel_model_queue_depth", "gauge",
                     "Model runs and speech-detection pieces waiting for a lane.");
  out += "tindrel_model_queue_depth " + std::to_string(std::max<int64_t>(0, depth_.load(std::memory_order_relaxed))) +
         "\n";
  write(out, "tindrel_model_queue_wait_seconds", "Time a model run or detection piece waited for a lane.", wait_);
  write(out, "tindrel_model_run_seconds", "Time a model run or detection piece held its lane.", run_);
  AppendMetricHeader(out, "tindrel_http_requests_abandoned_total", "counter",
                     "Requests whose work was stopped before their answer (client gone, shutdown), by route.");
  // Only kRoutes - 1 slots can take a name; the last one is always "other".
  const int named = std::min<int>(static_cast<int>(routes.size()), Metrics::kRoutes - 1);
  for (int slot = 0; slot < Metrics::kRoutes; ++slot) {
    // Slots past the named routes are all "other".
    if (slot > named) break;
    uint64_t v = 0;
    // Slot `named` sums itself and every later slot. With 3 named routes and kRoutes of 8, slot 3
    // reports slots 3 to 7 as "other".
    const int last = slot < named ? slot : Metrics::kRoutes - 1;
    for (int s = slot; s <= last; ++s) v += abandoned_[static_cast<size_t>(s)].load(std::memory_order_relaxed);
    // A zero count is left out unless its slot is listed in `always`.
    if (v == 0 && std::find(always.begin(), always.end(), slot) == always.end()) continue;
    out += "tindrel_http_requests_abandoned_total{route=";
    AppendLabelValue(out, slot < named ? routes[static_cast<size_t>(slot)] : "other");
    out += "} " + std::to_string(v) + "\n";
  }
}

}  // namespace api
