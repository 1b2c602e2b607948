// Diarization: who spoke when in one recording.
//
//   DiarizeParams p;                       // 1.5 s windows every 0.75 s
//   base::Result<Diarization> d = Diarize(engine, samples, p);
//   for (const Segment& s : d->segments) ...   // [start, end) of speaker s.speaker
//
// The steps, in order:
//   1. Speech: with a speech detector (speech.h), the 50 ms frames at
//      least half inside the stretches it finds are speech; without one,
//      the frames at or above min_rms (the energy gate). Pauses shorter
//      than 0.3 s between speech frames count as speech too. Everything
//      else is silence and never appears in a segment.
//   2. The speech frames are moved together (silence cut out) and cut into
//      windows as the engine's Windows does (window, hop, shortest window
//      0.5 s), one model run each, so no window embeds silence.
//   3. Clustering: at most DiarizeClusterCap windows, evenly spread, are
//      clustered by SpectralCluster (cluster.h); every window then takes
//      its nearest cluster centre. With at least 40 windows that hold no
//      pause (cut-out silence), only those are clustered: a window over a
//      pause may hold the end of one turn and the start of the next.
//   4. Straddling windows: centres are recomputed from the "core" windows
//      only (no pause inside, and the label of a time neighbour) and every
//      window takes the nearest of those, twice over; with the count
//      estimated, a cluster with no core window at all (one made of
//      turn-straddling windows) is dissolved.
//   4b. One speaker or two: two groups of windows with at least
//      kTurnPairs pairs of back-to-back windows inside stretches of speech
//      are two speakers when they keep to turns (Cohen's kappa of the pairs'
//      labels above one half, turns.h): two voices take turns, one voice
//      cut in two by what it says changes side within a turn. Groups with
//      fewer such pairs are one speaker when their centres lie no further
//      apart (1 - cosine) than twice the windows' own distance from the
//      others of the two (and, with the optional mode test, when their
//      windows, projected on the line between the centres, do not form two
//      modes more than 5 of their standard deviations apart: ModeSeparation,
//      cluster.h). With the count estimated, a cluster that 2-means splits
//      into parts that are not one speaker is split, then the closest pair
//      that is one speaker is merged, until neither applies. With the count given, the estimate
//      stands when it found that count; otherwise the sample is clustered
//      into exactly that many.
//   5. Boundaries: each speech frame takes the speaker whose centre is
//      closest, summed over all windows that cover the frame, each window
//      counting most at its middle, so a turn change falls where the
//      windows on either side agree, not at a window's edge; then each
//      change moves to a pause within half a window, if there is one.
//   6. Segments: runs of frames of one speaker, back on the recording's own
//      time line; speakers are named S1, S2, ... in order of first speech.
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

namespace speaker {

// The most windows clustered densely; the rest are assigned to the
// clusters found among these.
inline constexpr int64_t DiarizeClusterCap = 128;

struct DiarizeParams {
  double window = 1.5;     // seconds of speech per embedding
  double hop = 0.75;       // seconds between window starts
  double min_rms = 0.003;  // speech level, in sample units
  int speakers = 0;        // known count; 0 estimates it
  int max_speakers = 8;    // bound on the estimate
};

// The steps that can be turned off, to measure what each one buys. All on
// is the diarization the service answers with; all off is a plain
// baseline (windows over the whole recording, plain cosine affinity, each
// window's label over its own stretch).
struct DiarizeSteps {
  bool speech_frames = true;     // steps 1-2 (else windows gated by loudness only)
  bool neighbour_graph = true;   // step 3's affinity (else plain cosine)
  bool straddlers = true;        // step 4
  bool merge = true;             // step 4b
  bool boundaries = true;        // step 5 (else the nearest window's label)
  // Step 4b's mode test, off by default. With the earlier stand-in (fitted
  // on clean speech only) it held the count in noise: 12 conversations
  // with the speech model, clean count right 75 % with it, 67 % without
  // (6); in 20 dB noise error 2.3 % and count 75 % with it, 34 % and 17 %
  // without (6). With the stand-in fitted on degraded speech its threshold
  // splits one voice in two in light noise, and the plain step keeps the
  // count; bench/diarize.py measures both.
  bool modes = false;
  // Step 4b's turn test: with enough back-to-back windows inside stretches
  // of speech, two groups are two speakers when they keep to turns
  // (turns.h), whatever their centres; the spread rule (and the mode test)
  // decide only for groups with too few such windows.
  bool turns = true;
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
// both finite, min_rms finite and >= 0, speakers >= 0, max_speakers >= 1.
// Fails only with the engine's errors (a model failure inside a window) or
// the speech detector's.
base::Result<Diarization> Diarize(const Engine& engine, std::span<float> samples, const DiarizeParams& params,
                                  const DiarizeSteps& steps = {}, SpeechDetector* speech = nullptr);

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
