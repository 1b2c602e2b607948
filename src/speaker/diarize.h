// Diarization: who spoke when in one recording.
//
//   DiarizeParams p;                       // 1.5 s windows every 0.75 s
//   base::Result<Diarization> d = Diarize(engine, samples, p);
//   for (const Segment& s : d->segments) ...   // [start, end) of speaker s.speaker
//
// The steps, in order:
//   1. Speech: with a speech detector (speech.h), the 50 ms frames at
//      least half inside the stretches it finds are speech, however quiet
//      the recording; without one, the frames at or above the energy gate
//      (RelativeGate: set by the recording's own levels, or min_rms when
//      the caller gives one). Pauses shorter than 0.3 s between speech
//      frames count as speech too. Everything else is silence and never
//      appears in a segment.
//   2. The speech frames are moved together (silence cut out) and cut into
//      windows as the engine's Windows does (window, hop, shortest window
//      0.5 s), one model run each, so no window embeds silence.
//   3. Clustering: at most DiarizeClusterCap windows, evenly spread, are
//      clustered by average-linkage AHC, stopped at the threshold the
//      model's score calibration gives (vbx.h); every other window takes
//      the nearest cluster centre.
//   4. Resegmentation: VBx (vbx.h) over all windows in time order refines
//      the labels and drops the clusters that are no speaker of their own.
//      A change of speaker costs a transition probability, so turns need
//      no pause between them.
//   5. Boundaries: each speech frame takes the speaker whose centre is
//      closest, summed over all windows that cover the frame, each window
//      counting most at its middle, so a turn change falls where the
//      windows on either side agree, not at a window's edge; then each
//      change moves to a pause within half a window, if there is one.
//   6. Segments: runs of frames of one speaker, back on the recording's own
//      time line; speakers are named S1, S2, ... in order of first speech.
//
// The count: `speakers` fixes it (AHC clusters into that many, and VBx's
// answer is kept only if it still has that many); otherwise min_speakers
// and max_speakers bound AHC, and VBx's answer is kept only if it has at
// least min_speakers.
//
// Thread safety: pure apart from the engine's model runs; see engine.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "speaker/engine.h"
#include "speaker/speech.h"
#include "speaker/vbx.h"

namespace speaker {

// The most windows clustered densely (AHC keeps a matrix of their
// pairs); the rest are assigned to the clusters found among these.
inline constexpr int64_t DiarizeClusterCap = 400;

// The energy gate's settings (RelativeGate).
inline constexpr double kGateFloor = 1e-4;        // -80 dBFS: below, never speech
inline constexpr double kGateBelowLoud = 0.0178;  // 35 dB under the loud frames

struct DiarizeParams {
  double window = 1.5;     // seconds of speech per embedding
  double hop = 0.75;       // seconds between window starts
  // A fixed speech level in sample units for the energy gate and the
  // windows; negative: the gate follows the recording (RelativeGate) and
  // no window is dropped for its level.
  double min_rms = -1;
  int speakers = 0;        // known count; 0 estimates it
  int min_speakers = 1;    // bounds on the estimate
  int max_speakers = 8;
  ScoreCalibration calibration;  // the model's (vbx.h)
  VbxParams vbx;
};

// The steps that can be turned off, to measure what each one buys. All on
// is the diarization the service answers with; all off is a plain
// baseline (windows over the whole recording, AHC alone, each window's
// label over its own stretch).
struct DiarizeSteps {
  bool speech_frames = true;  // steps 1-2 (else windows over everything)
  bool resegment = true;      // step 4
  bool boundaries = true;     // step 5 (else the nearest window's label)
};

struct Segment {
  double start = 0;  // seconds, 2 decimals
  double end = 0;    // seconds, 2 decimals
  int speaker = 0;   // index into Diarization::speakers
};

struct SpeakerSummary {
  std::string label;              // "S1", "S2", ...
  double seconds = 0;             // total length of its segments, 2 decimals
  std::vector<float> embedding;   // unit-length mean of its windows' vectors
};

struct Diarization {
  double seconds = 0;                  // the recording's length
  std::vector<Segment> segments;       // time order, none overlapping
  std::vector<SpeakerSummary> speakers;
};

// Diarizes `samples` (16 kHz). The samples are used as scratch space and
// hold no audio of use afterwards. A recording with no speech, or with
// less than 0.5 s of it, has no segments and no speakers; one whose speech
// is shorter than a window but at least 0.5 s has one segment per stretch
// of speech, all one speaker.
// `speech` finds the speech when given; null uses the energy gate.
// REQUIRES: params checked by the caller: window >= 0.5, 0 < hop <= window,
// both finite, min_rms finite, speakers >= 0, 1 <= min_speakers <=
// max_speakers.
// Fails only with the engine's errors (a model failure inside a window) or
// the speech detector's.
base::Result<Diarization> Diarize(const Engine& engine, std::span<float> samples, const DiarizeParams& params,
                                  const DiarizeSteps& steps = {}, SpeechDetector* speech = nullptr);

// The energy gate for a recording whose 50 ms frames have the RMS levels
// `frame_rms`: 35 dB under its loud frames (the 99th percentile: speech
// that fills at least 1 % of the recording sets it), never under -80 dBFS.
// So the same speech is found at any level, and digital silence is never
// speech.
double RelativeGate(std::span<const double> frame_rms);

// Per 50 ms frame of a recording of `samples` samples: 1 when at least half
// of the frame lies inside `spans` (sorted, not overlapping), else 0.
std::vector<char> speechFrames(const std::vector<SpeechSpan>& spans, int64_t samples);

// The number of windows Diarize may embed for `samples` samples at most
// (the count the engine's walk gives over the whole recording).
int64_t DiarizeWindowBound(int64_t samples, double hop);

// The samples Diarize may hand the model in all, at most, for `samples`
// samples (WindowedSamples of its walk over the whole recording: the
// speech it keeps is never longer).
double DiarizeWindowedSamples(int64_t samples, const DiarizeParams& params);

}  // namespace speaker
