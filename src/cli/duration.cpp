/*
 * Turns a nanosecond count into the readable form the header describes, doing all unit arithmetic
 * on a millisecond total rounded from the magnitude.
 */
#include "cli/duration.h"

#include <cstdint>

namespace cli {

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  const bool negative = ns < 0;
  // Work on the magnitude in unsigned arithmetic so the most negative value
  // has one too.
  const uint64_t abs_ns = negative ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // Rounds half up on the magnitude before the sign is added back: 1499999 ns gives 1 ms, and
  // 1500000 ns gives 2 ms.
  const uint64_t ms = abs_ns / 1000000 + (abs_ns % 1000000 >= 500000 ? 1 : 0);
  std::string out = negative && ms != 0 ? "-" : "";
  if (ms == 0) return "0s";
  if (ms < 1000) return out + std::to_string(ms) + "ms";
  const uint64_t hours = ms / 3600000, minutes = ms / 60000 % 60, seconds = ms / 1000 % 60;
  const uint64_t frac = ms % 1000;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds);
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Pads to three digits before trimming trailing zeros, so 1050 ms gives frac 50, then "050",
    // then "05", and prints "1.05s".
    f = std::string(3 - f.size(), '0') + f;
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

}  // namespace cli
