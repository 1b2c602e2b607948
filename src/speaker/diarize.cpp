#include "speaker/diarize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>

#include "speaker/cluster.h"
#include "speaker/scoring.h"
#include "speaker/turns.h"

namespace speaker {
namespace {

// 50 ms frames: fine enough that a segment ends within a collar's fraction
// of the speech, coarse enough that a plosive's closure is not a pause.
constexpr int64_t kFrame = SampleRate / 20;
// Pauses shorter than this (0.3 s) inside speech are speech: the gaps
// between words and clauses, not between turns.
constexpr int64_t kBridgeFrames = 6;
// Fewest windows without a pause inside that are clustered on their own:
// about half a minute of speech, enough for a few turns of each speaker.
constexpr int64_t kMinWhole = 40;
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

// Windows that share their label with a time neighbour.
std::vector<char> coreWindows(const std::vector<int>& labels) {
  std::vector<char> core(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    core[i] = (i > 0 && labels[i - 1] == labels[i]) || (i + 1 < labels.size() && labels[i + 1] == labels[i]) ||
              labels.size() == 1;
  }
  return core;
}

// The mean cosine of each admitted row of `x` whose label is `c` to the
// unit mean of the other such rows (leave one out: in a small cluster a
// row's own share would make it look closer); 1 with fewer than two rows.
double spreadOf(const std::vector<float>& x, int64_t dim, const std::vector<int>& labels, int c,
                const std::vector<char>& use) {
  std::vector<double> sum(static_cast<size_t>(dim), 0.0);
  const auto n = static_cast<int64_t>(labels.size());
  for (int64_t i = 0; i < n; ++i) {
    if (!use[i] || labels[i] != c) continue;
    for (int64_t d = 0; d < dim; ++d) sum[d] += x[i * dim + d];
  }
  double spread = 0;
  int64_t members = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (!use[i] || labels[i] != c) continue;
    double dp = 0, norm = 0;
    for (int64_t d = 0; d < dim; ++d) {
      const double rest = sum[d] - x[i * dim + d];
      dp += rest * x[i * dim + d];
      norm += rest * rest;
    }
    if (norm > 0) {
      spread += dp / std::sqrt(norm);
      ++members;
    }
  }
  return members < 2 ? 1.0 : spread / static_cast<double>(members);
}

// Whether two groups whose centres have cosine `between` are one speaker,
// given the spread of their windows taken together: their centres lie no
// further apart (1 - cosine) than twice a window's distance from the
// others. Splitting one voice in two puts the halves' centres about that
// far apart; two voices lie much further apart than their own spread.
bool sameSpeaker(double between, double spread) { return 1 - between <= 2 * (1 - spread); }

// Above this, two groups of windows are two speakers whatever their
// centres (see modeSeparation): the two modes of their projection lie this
// many of their own standard deviations apart. A unimodal cloud cut in two
// by 2-means shows about 3 (measured on the benchmark's voices: 95 % of
// one-speaker splits under 4.4, clean, in 20 dB noise and telephone band
// alike), two voices 8 to 30 in clean audio and rarely under 6 in noise.
// It is a number of standard deviations along the line between the
// groups, so it does not depend on how a model spreads its cosines.
constexpr double kModeSeparation = 5;

// ModeSeparation over the admitted rows only.
double modeSeparation(const std::vector<float>& x, int64_t dim, const std::vector<int>& labels, int a, int b,
                      const std::vector<char>& use) {
  std::vector<int> masked = labels;
  for (size_t i = 0; i < masked.size(); ++i) {
    if (!use[i]) masked[i] = -1;
  }
  return ModeSeparation(x, dim, masked, a, b);
}

// Splits the admitted rows labelled `c` in two by spherical 2-means from
// the two rows least alike. Returns the rows of the second part (empty
// when the rows do not split).
std::vector<int64_t> splitInTwo(const std::vector<float>& x, int64_t dim, const std::vector<int>& labels, int c,
                                const std::vector<char>& use) {
  std::vector<int64_t> rows;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (use[i] && labels[i] == c) rows.push_back(static_cast<int64_t>(i));
  }
  if (rows.size() < 10) return {};
  // Seeds: the row farthest from the first, and the row farthest from that.
  const auto farthest = [&](int64_t from) {
    int64_t best = rows[0];
    double low = 2;
    for (int64_t r : rows) {
      const double s = dot(&x[r * dim], &x[from * dim], dim);
      if (s < low) {
        low = s;
        best = r;
      }
    }
    return best;
  };
  const int64_t s1 = farthest(rows[0]), s2 = farthest(s1);
  std::vector<float> c1(&x[s1 * dim], &x[s1 * dim] + dim), c2(&x[s2 * dim], &x[s2 * dim] + dim);
  std::vector<char> second(rows.size(), 0);
  for (int iter = 0; iter < 20; ++iter) {
    std::vector<double> a(static_cast<size_t>(dim), 0.0), b(static_cast<size_t>(dim), 0.0);
    bool changed = false;
    for (size_t j = 0; j < rows.size(); ++j) {
      const float* v = &x[rows[j] * dim];
      const char side = dot(v, c2.data(), dim) > dot(v, c1.data(), dim);
      changed = changed || side != second[j];
      second[j] = side;
      std::vector<double>& acc = side ? b : a;
      for (int64_t d = 0; d < dim; ++d) acc[d] += v[d];
    }
    c1.assign(a.begin(), a.end());
    c2.assign(b.begin(), b.end());
    if (!Normalize(c1) || !Normalize(c2)) return {};
    if (!changed && iter > 0) break;
  }
  std::vector<int64_t> out;
  for (size_t j = 0; j < rows.size(); ++j) {
    if (second[j]) out.push_back(rows[j]);
  }
  // Each part at least an eighth of the rows and five windows (about four
  // seconds of speech): a few odd windows are not a speaker.
  const auto least = std::max<size_t>(5, rows.size() / 8);
  if (out.size() < least || rows.size() - out.size() < least) return {};
  return out;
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
    for (int64_t f = 0; f < frames; ++f) {
      const double rms = RMS(samples.subspan(static_cast<size_t>(f * kFrame), static_cast<size_t>(frameEnd(f) - f * kFrame)));
      speech[f] = !(params.min_rms > rms);
    }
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
      engine.Windows(samples.first(static_cast<size_t>(packed)), params.window, params.hop, kShortestWindow, params.min_rms);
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

  // Each window's packed frames, and whether a pause (cut-out silence)
  // lies inside it: such a window may hold the end of one turn and the
  // start of the next.
  std::vector<int64_t> first(static_cast<size_t>(count)), last(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    first[i] = std::llround(windows[i].start * static_cast<double>(SampleRate)) / kFrame;
    last[i] = (std::llround(windows[i].end * static_cast<double>(SampleRate)) + kFrame - 1) / kFrame;
  }
  std::vector<char> whole(static_cast<size_t>(count), 1);
  if (steps.straddlers && steps.speech_frames) {
    int64_t p = 1;
    for (int64_t i = 0; i < count; ++i) {
      // The first pause after the window's first frame, if inside it.
      p = std::max(p, first[i] + 1);
      while (p < last[i] && frame_of[p] == frame_of[p - 1] + 1) ++p;
      whole[i] = p >= last[i];
    }
    // Too few windows between pauses to cluster on their own (a short
    // recording, or speech that seldom pauses): cluster them all and leave
    // the straddlers to the labels.
    if (std::count(whole.begin(), whole.end(), 1) < std::max<int64_t>(kMinWhole, count / 4)) {
      std::fill(whole.begin(), whole.end(), 1);
    }
  }

  // Step 3: cluster a bounded, evenly spread sample of the windows that
  // hold no pause; the rest go to the nearest centre.
  std::vector<int64_t> eligible;
  for (int64_t i = 0; i < count; ++i) {
    if (whole[i]) eligible.push_back(i);
  }
  const auto pool = static_cast<int64_t>(eligible.size());
  const int64_t sampled = std::min(pool, DiarizeClusterCap);
  std::vector<int64_t> pick(static_cast<size_t>(sampled));
  std::vector<float> xs(static_cast<size_t>(sampled * dim));
  for (int64_t j = 0; j < sampled; ++j) {
    pick[j] = eligible[j * pool / sampled];
    std::copy_n(x.begin() + pick[j] * dim, dim, xs.begin() + j * dim);
  }
  ClusterOptions copt;
  // With the split-and-merge step the count is always estimated first,
  // then brought to a given count; without it a given count is the
  // clustering's own.
  copt.speakers = steps.merge ? 0 : params.speakers;
  copt.max_speakers = std::max(params.max_speakers, params.speakers);
  copt.neighbour_graph = steps.neighbour_graph;
  const std::vector<int> sample_labels = SpectralCluster(xs, dim, copt);
  int k = *std::max_element(sample_labels.begin(), sample_labels.end()) + 1;
  std::vector<int> labels;
  {
    std::vector<char> all(static_cast<size_t>(sampled), 1);
    labels = nearest(x, dim, centres(xs, dim, sample_labels, k, all));
    for (int64_t j = 0; j < sampled; ++j) labels[pick[j]] = sample_labels[j];
  }

  // Step 4: centres from the windows that hold one voice: no pause inside,
  // and the label of a time neighbour.
  std::vector<char> use(static_cast<size_t>(count), 1);
  if (steps.straddlers) {
    const auto core = [&] {
      std::vector<char> c = coreWindows(labels);
      for (int64_t i = 0; i < count; ++i) c[i] = c[i] && whole[i];
      return c;
    };
    for (int round = 0; round < 2; ++round) {
      std::vector<std::vector<float>> cent = centres(x, dim, labels, k, core());
      if (params.speakers > 0) {
        // The count is the caller's: a cluster without core windows keeps
        // the centre of all its windows.
        const std::vector<std::vector<float>> loose = centres(x, dim, labels, k, use);
        for (int c = 0; c < k; ++c) {
          if (cent[c].empty()) cent[c] = loose[c];
        }
      }
      labels = nearest(x, dim, cent);
    }
    use = core();
  }

  // Step 4b: two clusters that do not keep to turns are one speaker (a
  // voice split by what it says); with too few back-to-back windows to
  // tell, two clusters whose centres are closer to each other than their
  // windows are to the centre of the two together are (or a few odd
  // windows). The first is a share of window pairs, the second compares
  // cosines of the same model with each other, so no threshold of the
  // model's own enters.
  // A cluster without core windows is judged by all of its windows.
  const auto admitted = [&] {
    std::vector<char> a = use;
    std::vector<char> has(static_cast<size_t>(k + 1), 0);
    for (int64_t i = 0; i < count; ++i) has[labels[i]] = has[labels[i]] || use[i];
    for (int64_t i = 0; i < count; ++i) a[i] = a[i] || !has[labels[i]];
    return a;
  };
  // Pairs of clusters, closest centres first, with their cosine.
  const auto closestPairs = [&] {
    const std::vector<std::vector<float>> cent = centres(x, dim, labels, k, admitted());
    std::vector<std::tuple<double, int, int>> pairs;
    for (int i = 0; i < k; ++i) {
      for (int j = i + 1; j < k && !cent[i].empty(); ++j) {
        if (!cent[j].empty()) pairs.emplace_back(dot(cent[i].data(), cent[j].data(), dim), i, j);
      }
    }
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& p, const auto& q) { return std::get<0>(p) > std::get<0>(q); });
    return pairs;
  };
  // Back-to-back windows inside one stretch of speech, for the turn test.
  const std::vector<int64_t> next = steps.turns ? BackToBack(first, last, frame_of) : std::vector<int64_t>{};
  // Whether the groups labelled a and b in `split` (their union labelled
  // a in `joined`) are two speakers. With enough back-to-back windows the
  // turns decide: two voices keep to their turns (kappa above one half,
  // halfway between chance and every pair agreeing), one voice cut by
  // what it says does not. Otherwise the spread rule (sameSpeaker), and
  // the mode test when asked for.
  const auto twoSpeakers = [&](const std::vector<int>& split, const std::vector<int>& joined, int a, int b,
                               double between, const std::vector<char>& adm) {
    if (steps.turns) {
      const TurnAgreement t = AgreementOf(next, split, adm, a, b);
      if (t.pairs >= kTurnPairs) return t.kappa > 0.5;
    }
    if (!sameSpeaker(between, spreadOf(x, dim, joined, a, adm))) return true;
    return steps.modes && modeSeparation(x, dim, split, a, b, adm) > kModeSeparation;
  };
  if (steps.merge) {
    // Splits first: a cluster whose two halves would not be merged again
    // is two speakers.
    const int most = std::max(params.max_speakers, params.speakers);
    for (bool split = true; split && k < most;) {
      split = false;
      for (int c = 0; c < k && !split; ++c) {
        const std::vector<char> adm = admitted();
        const std::vector<int64_t> part = splitInTwo(x, dim, labels, c, adm);
        if (part.empty()) continue;
        std::vector<int> trial = labels;
        for (int64_t r : part) trial[r] = k;
        const std::vector<std::vector<float>> cent = centres(x, dim, trial, k + 1, adm);
        if (!twoSpeakers(trial, labels, c, k, dot(cent[c].data(), cent[k].data(), dim), adm)) continue;
        labels = std::move(trial);
        ++k;
        split = true;
      }
    }
    // Then merges: the closest pair that is one speaker, until none is.
    // Without the turn test only the closest pair is tried.
    for (bool merged = true; merged;) {
      merged = false;
      const std::vector<char> adm = admitted();
      for (const auto& [closest, a, b] : closestPairs()) {
        std::vector<int> joined = labels;
        for (int& l : joined) {
          if (l == b) l = a;
        }
        if (!twoSpeakers(labels, joined, a, b, closest, adm)) {
          labels = std::move(joined);
          merged = true;
          break;
        }
        if (!steps.turns) break;
      }
    }
  }
  if (steps.merge && params.speakers > 0) {
    // The count is given. When the estimate found it too, the estimate
    // stands (it is the better clustering where it is right); otherwise
    // the sample is clustered again into exactly that many.
    std::vector<char> has(static_cast<size_t>(k), 0);
    for (int l : labels) has[l] = 1;
    if (std::count(has.begin(), has.end(), 1) != std::min<int64_t>(params.speakers, sampled)) {
      copt.speakers = params.speakers;
      const std::vector<int> fixed = SpectralCluster(xs, dim, copt);
      k = *std::max_element(fixed.begin(), fixed.end()) + 1;
      std::vector<char> all(static_cast<size_t>(sampled), 1);
      labels = nearest(x, dim, centres(xs, dim, fixed, k, all));
      for (int64_t j = 0; j < sampled; ++j) labels[pick[j]] = fixed[j];
      if (steps.straddlers) {
        use = coreWindows(labels);
        for (int64_t i = 0; i < count; ++i) use[i] = use[i] && whole[i];
        std::vector<std::vector<float>> cent = centres(x, dim, labels, k, use);
        const std::vector<std::vector<float>> loose = centres(x, dim, labels, k, std::vector<char>(count, 1));
        for (int c = 0; c < k; ++c) {
          if (cent[c].empty()) cent[c] = loose[c];
        }
        labels = nearest(x, dim, cent);
        use = coreWindows(labels);
        for (int64_t i = 0; i < count; ++i) use[i] = use[i] && whole[i];
      }
    }
  }
  // Final centres: core windows where a speaker has any, else all of its.
  std::vector<std::vector<float>> cent = centres(x, dim, labels, k, use);
  {
    const std::vector<char> all(static_cast<size_t>(count), 1);
    const std::vector<std::vector<float>> loose = centres(x, dim, labels, k, all);
    for (int c = 0; c < k; ++c) {
      if (cent[c].empty()) cent[c] = loose[c];
    }
  }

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
