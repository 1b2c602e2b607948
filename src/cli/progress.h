// The download progress line of the runtime command.
//
// Each download gets its own printer, labelled ("  model", "  libs "). The
// line starts with a carriage return and ends without a line feed, so each
// print overwrites the last on a terminal:
//   "\r<label> <pct>% (<received MB>/<total MB> MB)"   total ≥ 1 (pct is %3d)
//   "\r<label> <received MB> MB"                        no total
// MB are 1048576 bytes, rounded down. Prints are at least 500 ms apart,
// except the first and the one where received equals total, which ends the
// line with a line feed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

class ProgressPrinter {
 public:
  using Clock = std::chrono::steady_clock;
  using Writer = std::function<void(std::string_view)>;

  ProgressPrinter(std::string label, Writer write) : label_(std::move(label)), write_(std::move(write)) {}

  // Reports `received` of `total` bytes at the current time.
  void operator()(int64_t received, int64_t total) { Update(received, total, Clock::now()); }

  // Reports `received` of `total` bytes at time `now`.
  void Update(int64_t received, int64_t total, Clock::time_point now);

 private:
  std::string label_;
  Writer write_;
  std::optional<Clock::time_point> last_;
};

}  // namespace cli
