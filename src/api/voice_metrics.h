// The voices' metrics: the catalogue's size, the store in use and the time
// searches take, appended to GET /metrics.
//
//   tindrel_voices{store="sqlite"} 1042
//   tindrel_voice_search_seconds_bucket{le="0.001"} 97
//
// Thread safety: CountSearch may be called from any thread (relaxed atomic
// adds); Write reads a consistent-enough snapshot.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace voices {
class Voices;
}

namespace api {

class VoiceMetrics {
 public:
  // Upper bounds of the search-time buckets, in seconds: a search over a
  // few voices takes microseconds, over a million tens of milliseconds.
  static constexpr std::array<std::string_view, 12> kBuckets = {
      "0.00001", "0.00005", "0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.1", "1"};

  VoiceMetrics();

  // One search (identify, verify or naming a diarization's speakers).
  void CountSearch(std::chrono::steady_clock::duration took);

  // Appends tindrel_voices (with the store as its label; "none" without
  // voices) and tindrel_voice_search_seconds.
  void Write(std::string& out, const voices::Voices* v) const;

 private:
  std::array<int64_t, kBuckets.size()> bounds_ns_;
  std::array<std::atomic<uint64_t>, kBuckets.size() + 1> buckets_{};
  std::atomic<uint64_t> sum_ns_{0};
};

}  // namespace api
