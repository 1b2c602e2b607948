// The meter a computing route counts what it builds on, for one request:
// what it decodes from the body (samples, vectors), what it computes from
// that (windows, scores) and its answer, whose text the route's JSON
// writer counts as it grows (CountAnswer).
//
//   MemoryMeter meter = RouteMeter(req);
//   if (!meter.Add(samples_bytes)) return busy();
//   base::JsonWriter w;
//   CountAnswer(w, meter);
//
// The share a request takes with its body covers three times the body
// besides the body itself; what is counted past that asks the memory
// budget for room through Request::hold, and a route answers 503 busy()
// when there is none. Outside the server (no hold) there is always room.
//
// Thread safety: the meter may be counted on from any thread (see
// MemoryMeter); `req` must outlive it.
#pragma once

#include "api/http.h"
#include "base/json_write.h"

namespace api {

// A meter for what a route builds while it answers `req`.
MemoryMeter RouteMeter(const Request& req);

// Makes `w` count every buffer its text takes on `meter`; once the meter
// finds no room, `w` stops and writeJSON answers busy().
void CountAnswer(base::JsonWriter& w, MemoryMeter& meter);

}  // namespace api
