// The embedding engine: the one place where audio becomes speaker vectors.
//
// An Engine wraps an Embedder (in practice the native sherpa-onnx extractor)
// and adds the rules every caller shares: clips under half a second are
// refused, the model always gets 16000 Hz, every vector leaves with unit
// length, and long clips can be cut into overlapping windows with a
// loudness gate.
//
// Ownership: the Engine does not own its Embedder; whoever created the
// embedder closes it. Thread safety: the engine holds no mutable state, so
// Embed and Windows may run concurrently if the embedder allows it (the
// sherpa extractor serialises its own calls).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace speaker {

// Samples per second of all audio handled here.
inline constexpr int64_t SampleRate = 16000;

// Sentinel for clips under 8000 samples: "clip shorter than 0.5 s".
const base::Error& ErrClipTooShort();

// A model that turns samples into one vector.
class Embedder {
 public:
  virtual ~Embedder() = default;
  // Length of the vectors the model produces.
  virtual int64_t Dim() const = 0;
  // A new vector for `samples` at `sample_rate` Hz, or an error. Samples
  // are only read.
  virtual base::Result<std::vector<float>> Embed(int64_t sample_rate,
                                                 std::span<const float> samples) = 0;
  // Embed, given up once `cancel` (may be null) is done: then an error
  // wrapping base::ErrCanceled(). A model that can stop part-way through
  // a run (the native extractor, the server's lanes) looks at `cancel`
  // while it works; this default looks only before it starts.
  virtual base::Result<std::vector<float>> EmbedUntil(int64_t sample_rate, std::span<const float> samples,
                                                      const base::Context* cancel);
};

// An Embedder for one piece of work that may be called off: every Embed is
// the inner embedder's EmbedUntil with `cancel`. Owns neither; both must
// outlive it. Thread safety: as the inner embedder's.
class CancelableEmbedder final : public Embedder {
 public:
  CancelableEmbedder(Embedder* inner, const base::Context* cancel) : inner_(inner), cancel_(cancel) {}
  int64_t Dim() const override { return inner_->Dim(); }
  base::Result<std::vector<float>> Embed(int64_t sample_rate, std::span<const float> samples) override {
    return inner_->EmbedUntil(sample_rate, samples, cancel_);
  }

 private:
  Embedder* const inner_;
  const base::Context* const cancel_;
};

// The result for one window. JSON field order is declaration order.
struct Window {
  double start = 0;                // first sample index / 16000, 2 decimals
  double end = 0;                  // one past the last sample / 16000, 2 decimals
  double rms = 0;                  // RMS of the window's samples, 4 decimals
  std::vector<float> embedding;    // unit length
};

// Square root of the mean of squares (accumulated in double); 0 when empty.
double RMS(std::span<const float> samples);

struct Engine {
  std::string Model;         // display name, reported as "model"
  Embedder* E = nullptr;     // not owned

  // The embedder's dimension. REQUIRES (here and below): E is set.
  int64_t Dim() const;

  // One unit-length vector for the whole clip. Fails with ErrClipTooShort()
  // itself below 8000 samples, with the embedder's error unchanged, or with
  // "model returned a zero vector" or "model returned non-finite values"
  // (a NaN or an infinity in the model's output).
  base::Result<std::vector<float>> Embed(std::span<const float> samples) const;

  // Per-window vectors: windows of `window` seconds starting every `hop`
  // seconds. Each becomes a Window whose embedding comes from Embed above;
  // the windows are views into `samples`, never copies.
  //
  // Fails, with nothing embedded, with "window and hop must be positive"
  // when window <= 0 or hop <= 0; otherwise, naming "window" or "hop", with
  // "<what> is not a finite number" (NaN or infinity), "<what> is shorter
  // than one sample (1/16000 s)" or "<what> is too long (2^63 samples or
  // more)"; and with "minimum length is not a finite number" for a NaN or
  // infinite min_len. A min_len <= 0 or > window becomes window.
  //
  // The first window shorter than min_len (only the last, partial one can
  // be) ends the walk. Windows whose RMS is below min_rms are skipped
  // without embedding (a NaN min_rms skips none), as are windows Embed
  // refuses with ErrClipTooShort(). Any other Embed failure fails the whole
  // call with that error and no windows. On success returns the windows in
  // order of start, possibly none.
  base::Result<std::vector<Window>> Windows(std::span<const float> samples, double window,
                                            double hop, double min_len, double min_rms) const;
};

// The samples Windows hands the model in all, at most, for a clip of
// `samples` samples: the summed length of every window its walk visits
// (those the loudness gate or the length rule of Embed would skip
// included). Computed without walking; a double, since a window of
// absurd length times many windows need not fit in 64 bits. Returns -1
// for values Windows refuses.
double WindowedSamples(int64_t samples, double window, double hop, double min_len);

}  // namespace speaker
