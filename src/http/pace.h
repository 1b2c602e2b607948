// Pace: how long the server waits on a client that sends a body or takes
// an answer slowly, or not at all. Part of the HTTP transport
// (listener.h), which applies it to every body it reads and every answer
// it writes; the header block has its own fixed limit (intake.h).
//
// Two limits, as mature servers set them (a wait between reads, and a
// minimum rate that stretches the deadline with the bytes that pass):
//   - idle: the longest wait for a body's next bytes, or for the client
//     to take more of an answer;
//   - the whole body or answer must have passed `grace` plus one second
//     for every `min_rate` bytes that did pass, counted from its start.
// Past either, the connection closes and its share of the memory budget
// is given back.
//
// Thread safety: a plain value.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace http {

struct Pace {
  std::chrono::milliseconds idle{10000};
  std::chrono::milliseconds grace{30000};
  int64_t min_rate = 32 << 10;  // bytes per second

  // When the next wait must end, for a transfer that began at `start` and
  // has passed `bytes` so far.
  std::chrono::steady_clock::time_point WaitUntil(std::chrono::steady_clock::time_point start,
                                                  int64_t bytes) const {
    const auto now = std::chrono::steady_clock::now();
    const auto rate_deadline = start + grace + std::chrono::milliseconds(bytes * 1000 / (min_rate > 0 ? min_rate : 1));
    return std::min(now + idle, std::chrono::time_point_cast<std::chrono::steady_clock::duration>(rate_deadline));
  }
};

}  // namespace http
