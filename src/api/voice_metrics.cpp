/*
 * Keeps a histogram of voice-search times in relaxed atomic counters and appends it, with the
 * catalogue's size, to the Prometheus text of GET /metrics. The constructor parses each bucket
 * bound from its text once into nanoseconds. CountSearch files a duration under the first bound it
 * does not exceed. Write turns the per-bucket counts into cumulative ones.
 */
#include "api/voice_metrics.h"

#include <charconv>
#include <cmath>

#include "api/metrics.h"
#include "base/json_write.h"
#include "voices/voices.h"

namespace api {

VoiceMetrics::VoiceMetrics() {
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    double v = 0;
    std::from_chars(kBuckets[i].data(), kBuckets[i].data() + kBuckets[i].size(), v);
    // Rounded rather than truncated, so "0.00001" s becomes exactly 10000 ns.
    bounds_ns_[i] = static_cast<int64_t>(std::llround(v * 1e9));
  }
}

void VoiceMetrics::CountSearch(std::chrono::steady_clock::duration took) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
  size_t b = 0;
  while (b < bounds_ns_.size() && ns > bounds_ns_[b]) ++b;
  buckets_[b].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

void VoiceMetrics::Write(std::string& out, const voices::Voices* v) const {
  AppendMetricHeader(out, "tindrel_voices", "gauge", "Voices the server remembers, by the store that keeps them.");
  out += "tindrel_voices{store=";
  AppendLabelValue(out, v != nullptr ? v->StoreKind() : "none");
  out += "} ";
  out += std::to_string(v != nullptr ? v->catalogue().Total() : 0);
  out += "\n";
  AppendMetricHeader(out, "tindrel_voice_search_seconds", "histogram",
                     "Time to search the remembered voices for one query.");
  uint64_t cumulative = 0;
  // i runs one past kBuckets for the +Inf line, whose running total is also written as _count.
  for (size_t i = 0; i <= kBuckets.size(); ++i) {
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    out += "tindrel_voice_search_seconds_bucket{le=\"";
    out += i < kBuckets.size() ? kBuckets[i] : std::string_view("+Inf");
    out += "\"} ";
    out += std::to_string(cumulative);
    out += "\n";
  }
  out += "tindrel_voice_search_seconds_sum ";
  base::AppendFloat64(out, static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9);
  out += "\ntindrel_voice_search_seconds_count ";
  out += std::to_string(cumulative);
  out += "\n";
}

}  // namespace api
