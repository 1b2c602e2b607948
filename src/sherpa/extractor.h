// A sherpa-onnx speaker-embedding extractor: one model, loaded once, turning
// clips into raw embedding vectors.
//
// The Extractor is the speaker::Embedder that the engine uses. It calls the
// C library through an Api (api.h): normally the process-wide one that Load
// (loader.h) fills, or one handed to New by a test. Every call into the
// library is fenced (guard.h), so a C++ exception thrown inside it comes
// back as an error. The vectors are the model's raw output; normalising
// them is the engine's business.
//
// Ownership: the caller owns the Extractor and the C extractor inside it,
// released by Close or by the destructor. The Api passed to New must
// outlive the Extractor.
//
// Thread safety: Embed and Close may be called from any threads at once;
// they hold one lock for their whole run, so model runs queue one at a
// time and Close never destroys the C extractor under a running Embed.
// Dim takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "sherpa/api.h"
#include "speaker/engine.h"

namespace sherpa {

// The most ONNX Runtime threads an extractor may ask for. Intra-op threads
// beyond the machine's cores only compete for them, and the runtime starts
// each one (spinning) when the model loads and joins each one when it is
// released: 256 threads take about 5 s to come and go on a two-core
// machine, 10000 take minutes and may never all finish. 256 is more than
// the cores of any machine where one clip's inference gains from more.
inline constexpr int64_t kMaxThreads = 256;

// Sentinel, returned unwrapped by Embed when the library has too little
// audio for an embedding: "sherpa: clip too short for an embedding".
const base::Error& ErrTooShort();

class Extractor final : public speaker::Embedder {
 public:
  // Creates an extractor for the model file at `model_path` (passed to the
  // library unchanged) running on `threads` threads (values below 1 mean
  // 1), through the process-wide Api.
  //
  // The model file is first checked with CheckModelFile (model_check.h):
  // the library kills the process on files it cannot use, so a damaged or
  // foreign file fails here with "sherpa: could not load model <path>: <why>".
  //
  // Fails with "sherpa: thread count <n> too large (at most 256)" above
  // kMaxThreads (before anything else), "sherpa: libraries not loaded"
  // before a successful Load,
  // "sherpa: could not load model <path>" when the library refuses the
  // model (followed by ": <text>" when it threw), or
  // "sherpa: model reports dim <d>, config layout mismatch?" when the
  // model's dimension is outside 1..8192 (the C extractor is then already
  // released).
  static base::Result<std::unique_ptr<Extractor>> New(const std::string& model_path,
                                                      int64_t threads);

  // The same through `api`, which must outlive the extractor, without the
  // model-file check (tests drive fake libraries with made-up paths). A
  // null create slot counts as not loaded.
  static base::Result<std::unique_ptr<Extractor>> New(const Api& api, const std::string& model_path,
                                                      int64_t threads);

  ~Extractor() override;
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;

  // Length of the vectors, as the model reported it at creation.
  int64_t Dim() const override;

  // The embedding of `samples` at `sample_rate` Hz: a new vector of Dim()
  // floats, bit for bit the library's output. The samples are read in
  // place while the call runs.
  //
  // Fails with ErrTooShort() for an empty clip (without touching the
  // library) or when the library is not ready after the whole clip;
  // "sherpa: create stream failed"; "sherpa: compute embedding returned
  // null"; "sherpa: model output has fewer than <dim> floats" or "... more
  // than <dim> floats" when the library's array cannot be, or is far more
  // than, Dim() floats (its heap block tells; see heap_block.h); "sherpa: extractor is closed" after Close; "sherpa: clip of <n>
  // samples is too long (at most 2147483647)"; "sherpa: sample rate <r> out
  // of range"; or "sherpa: <C function>: <text>" when the library throws.
  // The extractor stays usable after any failure.
  //
  // After a clip of kRenewAfterSamples or more, the C extractor is made
  // anew (under the same lock, before Embed returns) and the old one
  // released: ONNX Runtime's memory arena keeps the largest run's working
  // memory for the life of the session (a 30-minute clip: over 100 MiB),
  // which only releasing the session gives back. Should the new one fail,
  // the old one stays.
  base::Result<std::vector<float>> Embed(int64_t sample_rate,
                                         std::span<const float> samples) override;

  // Clips from this many samples on (one minute at 16 kHz) renew the C
  // extractor after their run; shorter runs leave less behind than making
  // an extractor costs.
  static constexpr size_t kRenewAfterSamples = 60 * 16000;

  // Embed, with the clip fed to the library a second at a time and
  // `cancel` (may be null) looked at before each second: once it is done,
  // "sherpa: model run: context canceled" wrapping base::ErrCanceled().
  // The vector is bit for bit Embed's. The model's own computation over
  // the whole clip, after the last second, is not interrupted.
  base::Result<std::vector<float>> EmbedUntil(int64_t sample_rate, std::span<const float> samples,
                                              const base::Context* cancel) override;

  // Releases the C extractor. Idempotent; later Embeds fail.
  void Close();

 private:
  Extractor(const Api& api, ExtractorHandle h, int64_t dim, std::string model_path, int32_t threads)
      : api_(&api), h_(h), dim_(dim), model_path_(std::move(model_path)), threads_(threads) {}

  // Holds mu_: replaces h_ with a new C extractor of the same model, if
  // one can be made with the same dimension.
  void renewLocked();

  // Holds mu_: stream creation to stream destruction.
  base::Result<std::vector<float>> embedLocked(int32_t sample_rate, std::span<const float> samples,
                                               const base::Context* cancel);

  const Api* api_;
  std::mutex mu_;
  ExtractorHandle h_;  // nullptr once closed; guarded by mu_
  const int64_t dim_;
  const std::string model_path_;
  const int32_t threads_;
};

}  // namespace sherpa
