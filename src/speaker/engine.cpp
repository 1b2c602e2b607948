#include "speaker/engine.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>

#include "speaker/scoring.h"

namespace speaker {
namespace {

constexpr double kRate = static_cast<double>(SampleRate);

// Half a second at SampleRate, compared as a double like every other
// length in seconds here.
constexpr double kMinClipSamples = 8000;

// 2^63: the first sample count that no longer fits in int64_t.
constexpr double kCountLimit = 9223372036854775808.0;

// Halves away from zero (std::round, not the current rounding mode), in
// double, so reported times and loudness are the same on every platform.
double roundTo(double x, double scale) { return std::round(x * scale) / scale; }

double timeOf(int64_t index) { return roundTo(static_cast<double>(index) / kRate, 100); }

// Why a span in seconds does not convert to a usable sample count, or ""
// when it does: finite, at least one sample (a zero hop would never advance,
// a zero window embeds nothing) and small enough for int64_t.
std::string spanFault(const char* what, double seconds) {
  if (!std::isfinite(seconds)) return std::string(what) + " is not a finite number";
  const double count = seconds * kRate;
  if (count < 1) return std::string(what) + " is shorter than one sample (1/16000 s)";
  if (count >= kCountLimit) return std::string(what) + " is too long (2^63 samples or more)";
  return "";
}

}  // namespace

const base::Error& ErrClipTooShort() {
  static const base::Error kErr = base::Error::New("clip shorter than 0.5 s");
  return kErr;
}

double RMS(std::span<const float> samples) {
  if (samples.empty()) return 0;
  // One ordered accumulator: the value gates windows against a threshold,
  // so it must not depend on how the loop happens to be compiled.
  double sum = 0;
  for (float x : samples) {
    const double d = x;
    sum += d * d;
  }
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

int64_t Engine::Dim() const { return E->Dim(); }

base::Result<std::vector<float>> Embedder::EmbedUntil(int64_t sample_rate, std::span<const float> samples,
                                                      const base::Context* cancel) {
  if (cancel != nullptr && cancel->Done()) return base::Error::Context("model run", base::ErrCanceled());
  return Embed(sample_rate, samples);
}

base::Result<std::vector<float>> Engine::Embed(std::span<const float> samples) const {
  if (static_cast<double>(samples.size()) < kMinClipSamples) return ErrClipTooShort();
  base::Result<std::vector<float>> v = E->Embed(SampleRate, samples);
  if (!v.ok()) return v.error();
  if (!Normalize(*v)) return base::Error::New("model returned a zero vector");
  // Normalising any finite vector gives finite values, so a NaN or an
  // infinity here came from the model itself.
  for (float x : *v) {
    if (!std::isfinite(x)) return base::Error::New("model returned non-finite values");
  }
  return v;
}

double WindowedSamples(int64_t samples, double window, double hop, double min_len) {
  if (window <= 0 || hop <= 0 || !spanFault("window", window).empty() || !spanFault("hop", hop).empty() ||
      !std::isfinite(min_len)) {
    return -1;
  }
  if (min_len <= 0 || min_len > window) min_len = window;
  const auto w = static_cast<double>(static_cast<int64_t>(window * kRate));
  const auto h = static_cast<double>(static_cast<int64_t>(hop * kRate));
  const auto n = static_cast<double>(samples);
  // The walk visits the starts s = k * h with at least max(m, 1) samples
  // left, every later window being shorter: k < visited. The first `full`
  // of them have a whole window left; the rest end at n.
  const double shortest = std::max(1.0, static_cast<double>(static_cast<int64_t>(min_len * kRate)));
  if (n < shortest) return 0;
  const double visited = std::floor((n - shortest) / h) + 1;
  const double full = n >= w ? std::min(visited, std::floor((n - w) / h) + 1) : 0;
  const double partial = visited - full;
  // Sum of n - k * h over k in [full, visited).
  return full * w + partial * n - h * (full + visited - 1) * partial / 2;
}

base::Result<std::vector<Window>> Engine::Windows(std::span<const float> samples, double window,
                                                  double hop, double min_len,
                                                  double min_rms) const {
  if (window <= 0 || hop <= 0) return base::Error::New("window and hop must be positive");
  // NaN fails every comparison above, so it is caught here, with the
  // infinities and the spans no sample count can hold.
  for (const std::string& fault : {spanFault("window", window), spanFault("hop", hop)}) {
    if (!fault.empty()) return base::Error::New(fault);
  }
  if (!std::isfinite(min_len)) return base::Error::New("minimum length is not a finite number");
  if (min_len <= 0 || min_len > window) min_len = window;

  // Truncation toward zero, as the cast does; all three fit (min_len is at
  // most window by now).
  const auto w = static_cast<int64_t>(window * kRate);
  const auto h = static_cast<int64_t>(hop * kRate);
  const auto m = static_cast<int64_t>(min_len * kRate);
  const auto n = static_cast<int64_t>(samples.size());

  std::vector<Window> out;
  for (int64_t s = 0; s < n;) {
    // Written as comparisons against what is left so that s + w, with w
    // near 2^63, is never computed.
    const int64_t e = w >= n - s ? n : s + w;
    if (e - s < m) break;  // every later window is shorter still
    const std::span<const float> chunk = samples.subspan(static_cast<std::size_t>(s),
                                                         static_cast<std::size_t>(e - s));
    const double rms = RMS(chunk);
    // A NaN min_rms compares false and so gates nothing.
    if (!(min_rms > rms)) {
      base::Result<std::vector<float>> v = Embed(chunk);
      if (v.ok()) {
        out.push_back(Window{timeOf(s), timeOf(e), roundTo(rms, 10000), std::move(*v)});
      } else if (!v.error().Is(ErrClipTooShort())) {
        return v.error();
      }
    }
    if (h >= n - s) break;
    s += h;
  }
  return out;
}

}  // namespace speaker
