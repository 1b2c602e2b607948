/*
 * Derives the service's lane count from SPEAKER_MODEL_LANES or the thread flag, and splits the
 * threads among the lanes.
 */
#include "cli/lanes_open.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/quote.h"
#include "sherpa/extractor.h"

namespace cli {

base::Result<int> ModelLaneCount(int64_t threads) {
  const char* env = std::getenv("SPEAKER_MODEL_LANES");
  if (env == nullptr || *env == '\0') {
    return static_cast<int>(std::clamp<int64_t>(threads, 2, kDefaultMaxLanes));
  }
  const std::string text(env);
  int v = 0;
  // Accepts only one or two ASCII digits, so signs, spaces and 100 fail, while "08" gives 8.
  bool ok = !text.empty() && text.size() <= 2;
  for (const char c : text) {
    if (c < '0' || c > '9') ok = false;
    else v = v * 10 + (c - '0');
  }
  if (!ok || v < 1 || v > kMaxLanes) {
    return base::Error::New("SPEAKER_MODEL_LANES: not a whole number from 1 to " + std::to_string(kMaxLanes) + ": " +
                            base::Quote(text));
  }
  return v;
}

int64_t LaneThreads(int64_t threads, int lanes) {
  if (threads > sherpa::kMaxThreads) return threads;
  // Integer division: 5 threads over 2 lanes gives 2 each, and 1 thread over 4 lanes still gives
  // 1.
  return std::max<int64_t>(1, threads / std::max(1, lanes));
}

}  // namespace cli
