/*
 * Keeps process-wide counts of conversions by outcome, plus a latency histogram, and renders them
 * as Prometheus text. CountConversion maps an error to one of six outcome slots and a duration to
 * one of thirteen buckets, using relaxed atomic adds. WriteConversionMetrics loads each counter
 * separately, so a scrape running alongside a conversion may see its outcome without its bucket.
 */
#include "api/conversion_metrics.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "api/metrics.h"
#include "base/context.h"
#include "media/convert.h"
#include "speaker/wav.h"

namespace api {

namespace {

// The order here must match the indices outcomeOf returns.
constexpr std::array<std::string_view, 6> kOutcomes = {"ok", "unsupported", "too_large", "busy", "canceled", "failed"};
// From a short file (milliseconds) to four hours of audio (a minute or two).
constexpr std::array<std::string_view, 12> kBuckets = {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
                                                       "0.5",   "1",    "2.5",   "5",    "10",  "30"};
// Each bound is the kBuckets label at the same index, in nanoseconds; the two arrays must stay in
// step.
constexpr std::array<int64_t, 12> kBoundsNs = {5'000'000,   10'000'000,    25'000'000,    50'000'000,
                                               100'000'000, 250'000'000,   500'000'000,   1'000'000'000,
                                               2'500'000'000, 5'000'000'000, 10'000'000'000, 30'000'000'000};

struct Counts {
  std::array<std::atomic<uint64_t>, kOutcomes.size()> outcomes{};
  // The extra slot holds durations above the last bound, the +Inf bucket.
  std::array<std::atomic<uint64_t>, kBuckets.size() + 1> buckets{};
  std::atomic<uint64_t> total_ns{0};
};

Counts& counts() {
  static Counts c;
  return c;
}

// Checks run in order and the first match wins, so an error matching several sentinels takes the
// earliest slot.
size_t outcomeOf(const base::Error& e) {
  if (e.ok()) return 0;
  if (e.Is(speaker::ErrUnsupportedAudio())) return 1;
  if (e.Is(media::ErrTooLong()) || e.Is(media::ErrTooCostly())) return 2;
  if (e.Is(media::ErrNoRoom())) return 3;
  if (e.Is(base::ErrCanceled())) return 4;
  return 5;
}

}  // namespace

void CountConversion(const base::Error& result, std::chrono::steady_clock::duration took) {
  Counts& c = counts();
  c.outcomes[outcomeOf(result)].fetch_add(1, std::memory_order_relaxed);
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
  size_t b = 0;
  while (b < kBoundsNs.size() && ns > kBoundsNs[b]) ++b;
  c.buckets[b].fetch_add(1, std::memory_order_relaxed);
  // A negative duration adds nothing to the sum but is still counted in the first bucket.
  c.total_ns.fetch_add(static_cast<uint64_t>(ns > 0 ? ns : 0), std::memory_order_relaxed);
}

void WriteConversionMetrics(std::string& out) {
  const Counts& c = counts();
  AppendMetricHeader(out, "tindrel_conversions_total", "counter",
                     "Recordings converted for convert=1, by outcome.");
  for (size_t i = 0; i < kOutcomes.size(); ++i) {
    out += "tindrel_conversions_total{outcome=";
    AppendLabelValue(out, kOutcomes[i]);
    out += "} " + std::to_string(c.outcomes[i].load(std::memory_order_relaxed)) + "\n";
  }
  AppendMetricHeader(out, "tindrel_conversion_seconds", "histogram", "Time one conversion took, in seconds.");
  uint64_t cumulative = 0;
  for (size_t b = 0; b < kBuckets.size(); ++b) {
    cumulative += c.buckets[b].load(std::memory_order_relaxed);
    out += "tindrel_conversion_seconds_bucket{le=\"" + std::string(kBuckets[b]) + "\"} " +
           std::to_string(cumulative) + "\n";
  }
  // Adding the overflow slot makes the +Inf value equal to all conversions counted, which _count
  // reuses.
  cumulative += c.buckets[kBuckets.size()].load(std::memory_order_relaxed);
  out += "tindrel_conversion_seconds_bucket{le=\"+Inf\"} " + std::to_string(cumulative) + "\n";
  const uint64_t ns = c.total_ns.load(std::memory_order_relaxed);
  char sum[48];
  // Nine decimals keep the sum at nanosecond precision.
  std::snprintf(sum, sizeof sum, "%.9f", static_cast<double>(ns) / 1e9);
  out += "tindrel_conversion_seconds_sum " + std::string(sum) + "\n";
  out += "tindrel_conversion_seconds_count " + std::to_string(cumulative) + "\n";
}

}  // namespace api
