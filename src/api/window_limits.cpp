/*
 * Checks a windowed request against two bounds that grow with the clip: one on the window count
 * and one on the samples handed to the model. WindowLimitFault tests the count first and returns
 * only the first bound exceeded, as a message.
 */
#include "api/window_limits.h"

#include <cmath>

#include "base/json_write.h"
#include "speaker/engine.h"

namespace api {
namespace {

constexpr int kCoverage = 20;
constexpr int kAllowanceSeconds = 10;

// Seconds to a tenth, rounded up or down, in their shortest form.
std::string seconds(double samples, bool up) {
  const double tenths = samples / static_cast<double>(speaker::SampleRate) * 10;
  std::string out;
  // The request's total rounds up and the limit rounds down, so a request just over a limit never
  // prints as if it fitted.
  base::AppendFloat64(out, (up ? std::ceil(tenths) : std::floor(tenths)) / 10);
  return out;
}

}  // namespace

int64_t MaxWindows(size_t samples) {
  // Integer division drops any partial tenth of a second, so a clip shorter than a tenth still
  // allows 10 windows.
  return 10 + static_cast<int64_t>(samples / (speaker::SampleRate / 10));
}

double MaxWindowedSamples(size_t samples) {
  return kCoverage * static_cast<double>(samples) + kAllowanceSeconds * static_cast<double>(speaker::SampleRate);
}

std::optional<std::string> WindowLimitFault(size_t samples, int64_t count, double windowed) {
  if (const int64_t limit = MaxWindows(samples); count > limit) {
    return "hop too small: " + std::to_string(count) + " windows, at most " + std::to_string(limit) + " per request";
  }
  if (const double limit = MaxWindowedSamples(samples); windowed > limit) {
    return "windows cover " + seconds(windowed, true) + " s of audio in all, at most " + seconds(limit, false) +
           " s for this clip (" + std::to_string(kCoverage) + " times its length, plus " +
           std::to_string(kAllowanceSeconds) + " s)";
  }
  return std::nullopt;
}

}  // namespace api
