// The two written forms of a diarization, the same wherever it is shown.
//
// JSON, members in key order, numbers as every other answer writes them:
//   {"dim":192,"model":"speaker-eres2net","seconds":12.5,
//    "segments":[{"end":3.4,"speaker":"S1","start":0.2},...],
//    "speakers":[{"embedding":[...],"seconds":7.1,"speaker":"S1"},...]}
//
// RTTM, one line per segment, as diarization scorers read it (the
// recording is named "audio", times in seconds):
//   SPEAKER audio 1 0.2 3.2 <NA> <NA> S1 <NA> <NA>
//
// Thread safety: pure functions.
#pragma once

#include <string>

#include "base/json_write.h"
#include "speaker/diarize.h"
#include "speaker/engine.h"

namespace speaker {

// Writes the JSON object for `d`.
void WriteDiarization(base::JsonWriter& w, const Engine& engine, const Diarization& d);

// The RTTM text for `d`: one line per segment, empty without segments.
std::string DiarizationRTTM(const Diarization& d);

}  // namespace speaker
