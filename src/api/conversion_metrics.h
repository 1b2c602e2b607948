// Conversion metrics: how many recordings the service converted (convert=1),
// by outcome, and how long each conversion took, for GET /metrics:
//
//   tindrel_conversions_total{outcome="ok"} 12
//   tindrel_conversion_seconds_bucket{le="0.1"} 9
//
// Outcomes: "ok"; "unsupported" (415: not a recording it takes);
// "too_large" (413: too long, or too costly to decode); "busy" (503: no room
// in the memory budget); "canceled" (the request was given up); "failed"
// (the libraries are unavailable, out of memory). Every outcome is written,
// 0 included, so a rate can be taken from the first scrape on.
//
// The counts are the process's own (one conversion is one relaxed atomic
// add per series), shared by every server in it.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace api {

// One conversion that ended with `result` (ok, or the conversion's error)
// after `took`.
void CountConversion(const base::Error& result, std::chrono::steady_clock::duration took);

// Appends the two families in the Prometheus text format.
void WriteConversionMetrics(std::string& out);

}  // namespace api
