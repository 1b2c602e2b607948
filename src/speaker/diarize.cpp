#include "speaker/diarize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>

#include "speaker/scoring.h"
#include "speaker/vbx.h"

namespace speaker {
namespace {

// 50 ms frames: fine enough that a segment ends within a collar's fraction
// of the speech, coarse enough that a plosive's closure is not a pause.
constexpr int64_t kFrame = SampleRate / 20;
// Pauses shorter than this (0.3 s) inside speech are speech: the gaps
// between words and clauses, not between turns.
constexpr int64_t kBridgeFrames = 6;
// The shortest window the engine embeds.
constexpr double kShortestWindow = 0.5;

double round2(double x) { return std::round(x * 100) / 100; }

double dot(const float* a, const float* b, int64_t dim) {
  double s = 0;
  for (int64_t c = 0; c < dim; ++c) s += double{a[c]} * double{b[c]};
  return s;
}

// Unit-length means of the rows of `x` per label, over the rows `use`
// admits; a label with no admitted row gets an empty centre.
std::vector<std::vector<float>> centres(const std::vector<float>& x, int64_t dim, const std::vector<int>& labels,
                                        int k, const std::vector<char>& use) {
  std::vector<std::vector<double>> sum(static_cast<size_t>(k));
  for (size_t i = 0; i < labels.size(); ++i) {
    if (!use[i]) continue;
    auto& s = sum[labels[i]];
    if (s.empty()) s.assign(static_cast<size_t>(dim), 0.0);
    for (int64_t c = 0; c < dim; ++c) s[c] += x[i * dim + c];
  }
  std::vector<std::vector<float>> out(static_cast<size_t>(k));
  for (int c = 0; c < k; ++c) {
    if (sum[c].empty()) continue;
    out[c].assign(sum[c].begin(), sum[c].end());
    if (!Normalize(out[c])) out[c].clear();
  }
  return out;
}

// The label of the nearest non-empty centre for each row.
std::vector<int> nearest(const std::vector<float>& x, int64_t dim, const std::vector<std::vector<float>>& cent) {
  const size_t n = x.size() / static_cast<size_t>(dim);
  std::vector<int> labels(n, 0);
  for (size_t i = 0; i < n; ++i) {
    double best = -std::numeric_limits<double>::infinity();
    for (size_t c = 0; c < cent.size(); ++c) {
      if (cent[c].empty()) continue;
      const double s = dot(&x[i * dim], cent[c].data(), dim);
      if (s > best) {
        best = s;
        labels[i] = static_cast<int>(c);
      }
    }
  }
  return labels;
}

// Moves each change of speaker to the nearest pause (where silence was
// cut out) within half a window, when no other change lies between: turns
// mostly meet at a pause, and the windows only place a change to within
// their overlap.
void snapToPauses(const std::vector<int64_t>& frame_of, double window, std::vector<int>& label) {
  const auto n = static_cast<int64_t>(label.size());
  const auto reach = static_cast<int64_t>(window * 0.5 * SampleRate / kFrame);
  std::vector<int64_t> pauses;
  for (int64_t f = 1; f < n; ++f) {
    if (frame_of[f] != frame_of[f - 1] + 1) pauses.push_back(f);
  }
  if (pauses.empty()) return;
  for (int64_t f = 1; f < n; ++f) {
    if (label[f] == label[f - 1]) continue;
    auto it = std::lower_bound(pauses.begin(), pauses.end(), f);
    int64_t best = -1;
    if (it != pauses.end() && *it - f <= reach) best = *it;
    if (it != pauses.begin() && f - *(it - 1) <= reach && (best < 0 || f - *(it - 1) < best - f)) best = *(it - 1);
    if (best < 0 || best == f) continue;
    const int before = label[f - 1], after = label[f];
    const int64_t lo = std::min(best, f), hi = std::max(best, f);
    // Only a stretch that is all one speaker on the side that moves.
    const int fill = best < f ? after : before;
    const int64_t from = best < f ? best : f, to = best < f ? f : best;
    bool clean = true;
    for (int64_t g = from; g < to; ++g) clean = clean && label[g] == (best < f ? before : after);
    if (!clean || (best < f && best > 0 && label[best - 1] != before)) continue;
    for (int64_t g = lo; g < hi; ++g) label[g] = fill;
    f = hi;
  }
}

}  // namespace

double RelativeGate(std::span<const double> frame_rms) {
  if (frame_rms.empty()) return kGateFloor;
  std::vector<double> sorted(frame_rms.begin(), frame_rms.end());
  std::sort(sorted.begin(), sorted.end());
  const auto at = [&](double q) { return sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))]; };
  return std::max(kGateFloor, kGateBelowLoud * at(0.99));
}

std::vector<char> speechFrames(const std::vector<SpeechSpan>& spans, int64_t samples) {
  const int64_t frames = (samples + kFrame - 1) / kFrame;
  std::vector<int64_t> covered(static_cast<size_t>(frames), 0);
  for (const SpeechSpan& s : spans) {
    const int64_t a = std::clamp<int64_t>(s.start, 0, samples), b = std::clamp<int64_t>(s.end, 0, samples);
    for (int64_t f = a / kFrame; f < frames && f * kFrame < b; ++f) {
      covered[f] += std::min(b, (f + 1) * kFrame) - std::max(a, f * kFrame);
    }
  }
  std::vector<char> speech(static_cast<size_t>(frames), 0);
  for (int64_t f = 0; f < frames; ++f) {
    const int64_t len = std::min(samples, (f + 1) * kFrame) - f * kFrame;
    speech[f] = 2 * covered[f] >= len;
  }
  return speech;
}

int64_t DiarizeWindowBound(int64_t samples, double hop) {
  const double h = hop * static_cast<double>(SampleRate);
  if (!(h >= 1) || h >= 9.2e18) return std::numeric_limits<int64_t>::max();
  const auto step = static_cast<int64_t>(h);
  return (samples + step - 1) / step;
}

double DiarizeWindowedSamples(int64_t samples, const DiarizeParams& params) {
  return WindowedSamples(samples, params.window, params.hop, kShortestWindow);
}

base::Result<Diarization> Diarize(const Engine& engine, std::span<float> samples, const DiarizeParams& params,
                                  const DiarizeSteps& steps, SpeechDetector* detector) {
  Diarization out;
  const auto n = static_cast<int64_t>(samples.size());
  out.seconds = static_cast<double>(n) / static_cast<double>(SampleRate);
  const int64_t frames = (n + kFrame - 1) / kFrame;
  const auto frameEnd = [&](int64_t f) { return std::min(n, (f + 1) * kFrame); };

  // Step 1: speech frames, short pauses bridged.
  std::vector<char> speech(static_cast<size_t>(frames), 1);
  if (steps.speech_frames && detector != nullptr) {
    base::Result<std::vector<SpeechSpan>> spans = detector->Speech(samples);
    if (!spans.ok()) return spans.error();
    speech = speechFrames(*spans, n);
  } else if (steps.speech_frames) {
    std::vector<double> rms(static_cast<size_t>(frames));
    for (int64_t f = 0; f < frames; ++f) {
      rms[f] = RMS(samples.subspan(static_cast<size_t>(f * kFrame), static_cast<size_t>(frameEnd(f) - f * kFrame)));
    }
    const double gate = params.min_rms >= 0 ? params.min_rms : RelativeGate(rms);
    for (int64_t f = 0; f < frames; ++f) speech[f] = !(gate > rms[f]);
  }
  if (steps.speech_frames) {
    for (int64_t f = 0; f < frames;) {
      if (speech[f]) {
        ++f;
        continue;
      }
      int64_t g = f;
      while (g < frames && !speech[g]) ++g;
      if (f > 0 && g < frames && g - f < kBridgeFrames) std::fill(speech.begin() + f, speech.begin() + g, 1);
      f = g;
    }
  }

  // Step 2: speech moved together (in place: every frame moves towards
  // the front), then windowed. frame_of maps a packed frame back.
  std::vector<int64_t> frame_of;
  int64_t packed = 0;
  for (int64_t f = 0; f < frames; ++f) {
    if (!speech[f]) continue;
    const int64_t len = frameEnd(f) - f * kFrame;
    if (packed != f * kFrame) std::memmove(&samples[packed], &samples[f * kFrame], static_cast<size_t>(len) * sizeof(float));
    frame_of.push_back(f);
    packed += len;
  }
  base::Result<std::vector<Window>> win =
      engine.Windows(samples.first(static_cast<size_t>(packed)), params.window, params.hop, kShortestWindow,
                     params.min_rms >= 0 ? params.min_rms : 0.0);
  if (!win.ok()) return win.error();
  const std::vector<Window>& windows = *win;
  const auto count = static_cast<int64_t>(windows.size());
  if (count == 0) return out;
  const auto dim = static_cast<int64_t>(windows[0].embedding.size());
  std::vector<float> x(static_cast<size_t>(count * dim));
  for (int64_t i = 0; i < count; ++i) {
    if (static_cast<int64_t>(windows[i].embedding.size()) != dim) {
      return base::Error::New("model returned vectors of different lengths");
    }
    std::copy(windows[i].embedding.begin(), windows[i].embedding.end(), x.begin() + i * dim);
  }

  // Each window's packed frames.
  std::vector<int64_t> first(static_cast<size_t>(count)), last(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    first[i] = std::llround(windows[i].start * static_cast<double>(SampleRate)) / kFrame;
    last[i] = (std::llround(windows[i].end * static_cast<double>(SampleRate)) + kFrame - 1) / kFrame;
  }

  // Step 3: AHC of a bounded, evenly spread sample of the windows; the
  // rest go to the nearest of its centres.
  const int64_t sampled = std::min(count, DiarizeClusterCap);
  std::vector<int64_t> pick(static_cast<size_t>(sampled));
  std::vector<float> xs(static_cast<size_t>(sampled * dim));
  for (int64_t j = 0; j < sampled; ++j) {
    pick[j] = j * count / sampled;
    std::copy_n(x.begin() + pick[j] * dim, dim, xs.begin() + j * dim);
  }
  int min_k = params.speakers > 0 ? params.speakers : std::max(1, params.min_speakers);
  int max_k = params.speakers > 0 ? params.speakers : std::max(min_k, params.max_speakers);
  min_k = static_cast<int>(std::min<int64_t>(min_k, sampled));
  const std::vector<int> sample_labels =
      AverageLinkage(xs, dim, AhcThreshold(params.calibration, params.vbx), min_k, max_k);
  int k = *std::max_element(sample_labels.begin(), sample_labels.end()) + 1;
  std::vector<int> labels;
  {
    std::vector<char> all(static_cast<size_t>(sampled), 1);
    labels = nearest(x, dim, centres(xs, dim, sample_labels, k, all));
    for (int64_t j = 0; j < sampled; ++j) labels[pick[j]] = sample_labels[j];
  }

  // Step 4: VBx over every window in time order. It may only drop
  // speakers; when that leaves fewer than the caller asked for, AHC's
  // labels stand.
  if (steps.resegment && k > 1) {
    std::vector<int> refined = VbxResegment(x, dim, labels, params.calibration, params.vbx);
    const int refined_k = *std::max_element(refined.begin(), refined.end()) + 1;
    if (refined_k >= min_k) {
      labels = std::move(refined);
      k = refined_k;
    }
  }
  std::vector<std::vector<float>> cent = centres(x, dim, labels, k, std::vector<char>(static_cast<size_t>(count), 1));

  // Step 5: a speaker for every packed frame.
  const int64_t packed_frames = static_cast<int64_t>(frame_of.size());
  std::vector<double> affinity(static_cast<size_t>(count * k), -std::numeric_limits<double>::infinity());
  for (int64_t i = 0; i < count; ++i) {
    for (int c = 0; c < k; ++c) {
      if (!cent[c].empty()) affinity[i * k + c] = dot(&x[i * dim], cent[c].data(), dim);
    }
  }
  std::vector<int> frame_label(static_cast<size_t>(packed_frames), -1);
  std::vector<double> score(static_cast<size_t>(k));
  int64_t lo = 0;
  for (int64_t f = 0; f < packed_frames; ++f) {
    while (lo < count && last[lo] <= f) ++lo;
    int64_t hi = lo;
    while (hi < count && first[hi] <= f) ++hi;
    if (hi == lo) continue;
    if (steps.boundaries) {
      // Each window speaks mostly for its middle: a window whose far end
      // reaches into the next turn says little about this frame.
      std::fill(score.begin(), score.end(), 0.0);
      const double mid = static_cast<double>(f) + 0.5;
      for (int64_t i = lo; i < hi; ++i) {
        const double half = 0.5 * static_cast<double>(last[i] - first[i]);
        const double weight = 1.0 / 64 + std::max(0.0, 1 - std::abs(mid - (first[i] + half)) / half);
        for (int c = 0; c < k; ++c) score[c] += weight * affinity[i * k + c];
      }
      frame_label[f] = static_cast<int>(std::max_element(score.begin(), score.end()) - score.begin());
    } else {
      // The window whose middle is nearest the frame's.
      const double mid = (static_cast<double>(f) + 0.5) * kFrame;
      int64_t best = lo;
      for (int64_t i = lo; i < hi; ++i) {
        const double d = std::abs((first[i] + last[i]) * 0.5 * kFrame - mid);
        if (d < std::abs((first[best] + last[best]) * 0.5 * kFrame - mid)) best = i;
      }
      frame_label[f] = labels[best];
    }
  }
  if (steps.speech_frames) {
    // Speech past the last window (a tail under 0.5 s) or before the
    // first takes its neighbour's speaker.
    int prev = -1;
    for (int64_t f = 0; f < packed_frames; ++f) {
      if (frame_label[f] < 0) frame_label[f] = prev;
      prev = frame_label[f];
    }
    for (int64_t f = packed_frames - 1; f >= 0; --f) {
      if (frame_label[f] < 0) frame_label[f] = prev;
      prev = frame_label[f];
    }
  }

  if (steps.boundaries && steps.speech_frames) snapToPauses(frame_of, params.window, frame_label);

  // Step 6: segments on the recording's time line, speakers by first speech.
  std::vector<int> name(static_cast<size_t>(k), -1);
  std::vector<int64_t> spoken;
  int64_t seg_start = -1, seg_end = -1;
  int seg_label = -1;
  const auto flush = [&] {
    if (seg_label < 0) return;
    if (name[seg_label] < 0) {
      name[seg_label] = static_cast<int>(out.speakers.size());
      SpeakerSummary s;
      s.label = "S" + std::to_string(out.speakers.size() + 1);
      s.embedding = cent[seg_label];
      out.speakers.push_back(std::move(s));
      spoken.push_back(0);
    }
    spoken[name[seg_label]] += seg_end - seg_start;
    out.segments.push_back(Segment{round2(static_cast<double>(seg_start) / SampleRate),
                                   round2(static_cast<double>(seg_end) / SampleRate), name[seg_label]});
  };
  for (int64_t f = 0; f < packed_frames; ++f) {
    const int l = frame_label[f];
    if (l < 0) continue;
    const int64_t t0 = frame_of[f] * kFrame;
    const int64_t t1 = frameEnd(frame_of[f]);
    if (l == seg_label && t0 == seg_end) {
      seg_end = t1;
      continue;
    }
    flush();
    seg_start = t0;
    seg_end = t1;
    seg_label = l;
  }
  flush();
  for (size_t s = 0; s < out.speakers.size(); ++s) {
    out.speakers[s].seconds = round2(static_cast<double>(spoken[s]) / SampleRate);
  }
  return out;
}

}  // namespace speaker
