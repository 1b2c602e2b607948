// Durations as people read them: "0s", "153ms", "2s", "1.5s", "1m2.5s",
// "1h0m3s".
#pragma once

#include <chrono>
#include <string>

namespace cli {

// `d` rounded to the nearest millisecond (halves away from zero), then
// written as whole milliseconds below one second, otherwise as seconds with
// up to three decimals and no trailing zeros, preceded by whole minutes and
// hours when it reaches them. Negative durations get a leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace cli
