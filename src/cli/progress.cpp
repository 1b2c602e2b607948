/*
 * Formats and throttles one download's progress line, sending it through the injected writer.
 */
#include "cli/progress.h"

#include <cstdio>

namespace cli {

void ProgressPrinter::Update(int64_t received, int64_t total, Clock::time_point now) {
  // The final report (received == total) always passes the throttle so the line gets its line
  // feed.
  if (last_ && now - *last_ < std::chrono::milliseconds(500) && received != total) return;
  last_ = now;
  constexpr int64_t kMB = 1 << 20;
  char buf[160];
  // For example, 3145728 of 10485760 bytes prints " 30% (3/10 MB)".
  if (total >= 1) {
    std::snprintf(buf, sizeof buf, "\r%s %3lld%% (%lld/%lld MB)", label_.c_str(),
                  static_cast<long long>(received * 100 / total), static_cast<long long>(received / kMB),
                  static_cast<long long>(total / kMB));
  } else {
    std::snprintf(buf, sizeof buf, "\r%s %lld MB", label_.c_str(), static_cast<long long>(received / kMB));
  }
  std::string line = buf;
  if (received == total) line += "\n";
  write_(line);
}

}  // namespace cli
