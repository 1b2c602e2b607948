// Where the speech is in a recording: the interface diarization asks, and
// the energy gate it falls back on without one.
//
// A SpeechDetector is implemented outside this package (in practice the
// native Silero voice-activity detector, sherpa/vad.h), as the Embedder is.
//
// Thread safety: Speech may be called from any threads at once if the
// implementation says so (the native one serialises its own calls).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace speaker {

// A stretch of speech: samples [start, end) of the recording.
struct SpeechSpan {
  int64_t start = 0;
  int64_t end = 0;
};

class SpeechDetector {
 public:
  virtual ~SpeechDetector() = default;
  // The stretches of speech in `samples` (16 kHz), in time order, none
  // overlapping; an error when the detector fails. Samples are only read.
  virtual base::Result<std::vector<SpeechSpan>> Speech(std::span<const float> samples) = 0;
  // What the detector is, for logs ("silero-vad").
  virtual std::string Name() const = 0;
};

}  // namespace speaker
