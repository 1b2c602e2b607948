#include "sherpa/extractor.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "sherpa/guard.h"
#include "sherpa/heap_block.h"
#include "sherpa/loader.h"
#include "sherpa/model_check.h"

namespace sherpa {
namespace {

constexpr int64_t kMaxDim = 8192;
constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();
// Samples fed to the library at a time when a run may be cancelled: a
// second of audio, a few milliseconds of work with the stand-in model.
constexpr size_t kFeedSamples = 16000;

// "sherpa: <C function>: <what it threw>", keeping the thrown error as the
// cause.
base::Error callError(const char* symbol, const base::Error& thrown) {
  return base::Error::Wrap(std::string("sherpa: ") + symbol + ": " + thrown.text(), thrown);
}

base::Error checkThreads(int64_t threads) {
  if (threads <= kMaxThreads) return base::Error();
  return base::Error::New("sherpa: thread count " + std::to_string(threads) + " too large (at most " +
                          std::to_string(kMaxThreads) + ")");
}

bool allBound(const Api& api) {
  return api.create_extractor && api.destroy_extractor && api.dim && api.create_stream &&
         api.destroy_stream && api.accept_waveform && api.input_finished && api.is_ready &&
         api.compute_embedding && api.destroy_embedding;
}

// Releases an extractor that New will not hand out. A failure here cannot
// be reported any better than the one that made New give up.
void destroyQuietly(const Api& api, ExtractorHandle h) {
  (void)Guard([&] { api.destroy_extractor(h); });
}

// The library sizes the embedding's array by what the model produced,
// which a model whose output is dynamic or reshaped at run time can make
// smaller or larger than the dimension it declared. The heap block holding
// the array bounds it: a block too small for `dim` floats would be read
// past its end, and one far larger than an allocator rounds a request of
// `dim` floats up to (glibc: under 16 bytes more; size-class allocators:
// under a quarter more) holds more values than we would copy.
base::Error checkBlock(const float* embedding, int64_t dim) {
  std::optional<size_t> have = detail::HeapBlockSize(embedding);
  if (!have) return base::Error();
  const size_t want = static_cast<size_t>(dim) * sizeof(float);
  if (*have < want) {
    return base::Error::New("sherpa: model output has fewer than " + std::to_string(dim) + " floats");
  }
  if (*have - want > want / 4 + 32) {
    return base::Error::New("sherpa: model output has more than " + std::to_string(dim) + " floats");
  }
  return base::Error();
}

// Feeds the clip to a fresh stream and copies the embedding out. The
// caller owns the stream and destroys it whatever happens here.
base::Result<std::vector<float>> runStream(const Api& api, ExtractorHandle h, StreamHandle stream,
                                           int32_t sample_rate, std::span<const float> samples,
                                           int64_t dim, const base::Context* cancel) {
  // With a Context the clip goes in pieces, and the run stops between
  // them once it is cancelled. The features are computed as the samples
  // arrive and come out the same however the clip is cut.
  const size_t piece = cancel == nullptr ? samples.size() : kFeedSamples;
  for (size_t at = 0; at < samples.size(); at += piece) {
    if (cancel != nullptr && cancel->Done()) return base::Error::Context("sherpa: model run", base::ErrCanceled());
    const auto n = static_cast<int32_t>(std::min(piece, samples.size() - at));
    if (base::Error e = Guard([&] { api.accept_waveform(stream, sample_rate, samples.data() + at, n); });
        !e.ok()) {
      return callError(kSymAcceptWaveform, e);
    }
  }
  if (base::Error e = Guard([&] { api.input_finished(stream); }); !e.ok()) {
    return callError(kSymInputFinished, e);
  }
  int32_t ready = 0;
  if (base::Error e = Guard([&] { ready = api.is_ready(h, stream); }); !e.ok()) {
    return callError(kSymIsReady, e);
  }
  // Computing on a stream that is not ready hands back garbage, not null.
  if (ready == 0) return ErrTooShort();

  // Allocated before the library hands over its buffer, so that nothing
  // between receiving and freeing the buffer can fail.
  std::vector<float> out(static_cast<size_t>(dim));
  const float* embedding = nullptr;
  if (base::Error e = Guard([&] { embedding = api.compute_embedding(h, stream); }); !e.ok()) {
    return callError(kSymComputeEmbedding, e);
  }
  if (embedding == nullptr) return base::Error::New("sherpa: compute embedding returned null");
  base::Error bounds = checkBlock(embedding, dim);
  if (bounds.ok()) std::memcpy(out.data(), embedding, out.size() * sizeof(float));
  if (base::Error e = Guard([&] { api.destroy_embedding(embedding); }); !e.ok()) {
    return callError(kSymDestroyEmbedding, e);
  }
  if (!bounds.ok()) return bounds;
  return out;
}

// The library's create call with our configuration record, which points
// into `model` while it runs. May throw (callers guard it).
ExtractorHandle createWith(const Api& api, const std::string& model, int32_t threads) {
  const std::string provider = "cpu";
  ExtractorConfig config;
  config.model = model.c_str();
  config.num_threads = threads;
  config.debug = 0;
  config.provider = provider.c_str();
  return api.create_extractor(&config);
}

}  // namespace

const base::Error& ErrTooShort() {
  static const base::Error err = base::Error::New("sherpa: clip too short for an embedding");
  return err;
}

base::Result<std::unique_ptr<Extractor>> Extractor::New(const std::string& model_path,
                                                        int64_t threads) {
  if (base::Error e = checkThreads(threads); !e.ok()) return e;
  if (!Loaded()) return base::Error::New("sherpa: libraries not loaded");
  // The library aborts, exits or crashes later on model files it cannot use
  // instead of reporting them, so it only ever sees files that pass our own
  // reading of the model's structure and metadata.
  if (base::Error e = CheckModelFile(model_path); !e.ok()) return e;
  return New(ProcessApi(), model_path, threads);
}

base::Result<std::unique_ptr<Extractor>> Extractor::New(const Api& api,
                                                        const std::string& model_path,
                                                        int64_t threads) {
  // A load that stopped part-way leaves the first slots bound; creating an
  // extractor then would only crash on a null slot later.
  if (!allBound(api)) return base::Error::New("sherpa: libraries not loaded");
  if (base::Error e = checkThreads(threads); !e.ok()) return e;

  // The record points into these strings; they outlive the create call.
  const std::string model = model_path;
  ExtractorConfig config;
  config.num_threads = threads < 1 ? 1 : static_cast<int32_t>(threads);

  ExtractorHandle h = nullptr;
  if (base::Error e = Guard([&] { h = createWith(api, model, config.num_threads); }); !e.ok()) {
    return base::Error::Wrap("sherpa: could not load model " + model_path + ": " + e.text(), e);
  }
  if (h == nullptr) return base::Error::New("sherpa: could not load model " + model_path);

  int32_t dim = 0;
  if (base::Error e = Guard([&] { dim = api.dim(h); }); !e.ok()) {
    destroyQuietly(api, h);
    return callError(kSymDim, e);
  }
  // A nonsensical size is what the library shows when it reads the config
  // record with another layout than ours.
  if (dim < 1 || dim > kMaxDim) {
    destroyQuietly(api, h);
    return base::Error::New("sherpa: model reports dim " + std::to_string(dim) +
                            ", config layout mismatch?");
  }
  return std::unique_ptr<Extractor>(new Extractor(api, h, dim, model_path, config.num_threads));
}

Extractor::~Extractor() { Close(); }

int64_t Extractor::Dim() const { return dim_; }

base::Result<std::vector<float>> Extractor::Embed(int64_t sample_rate,
                                                  std::span<const float> samples) {
  return EmbedUntil(sample_rate, samples, nullptr);
}

base::Result<std::vector<float>> Extractor::EmbedUntil(int64_t sample_rate, std::span<const float> samples,
                                                       const base::Context* cancel) {
  if (samples.empty()) return ErrTooShort();
  // The library takes the count and the rate as 32-bit integers.
  if (samples.size() > static_cast<uint64_t>(kMaxInt32)) {
    return base::Error::New("sherpa: clip of " + std::to_string(samples.size()) +
                            " samples is too long (at most " + std::to_string(kMaxInt32) + ")");
  }
  if (sample_rate < 1 || sample_rate > kMaxInt32) {
    return base::Error::New("sherpa: sample rate " + std::to_string(sample_rate) + " out of range");
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (h_ == nullptr) return base::Error::New("sherpa: extractor is closed");
  base::Result<std::vector<float>> out = embedLocked(static_cast<int32_t>(sample_rate), samples, cancel);
  if (samples.size() >= kRenewAfterSamples) renewLocked();
  return out;
}

void Extractor::renewLocked() {
  ExtractorHandle fresh = nullptr;
  if (!Guard([&] { fresh = createWith(*api_, model_path_, threads_); }).ok() || fresh == nullptr) return;
  int32_t dim = 0;
  if (!Guard([&] { dim = api_->dim(fresh); }).ok() || dim != dim_) {
    destroyQuietly(*api_, fresh);
    return;
  }
  destroyQuietly(*api_, std::exchange(h_, fresh));
}

base::Result<std::vector<float>> Extractor::embedLocked(int32_t sample_rate,
                                                        std::span<const float> samples,
                                                        const base::Context* cancel) {
  StreamHandle stream = nullptr;
  if (base::Error e = Guard([&] { stream = api_->create_stream(h_); }); !e.ok()) {
    return callError(kSymCreateStream, e);
  }
  if (stream == nullptr) return base::Error::New("sherpa: create stream failed");
  base::Result<std::vector<float>> out = runStream(*api_, h_, stream, sample_rate, samples, dim_, cancel);
  base::Error destroyed = Guard([&] { api_->destroy_stream(stream); });
  if (!destroyed.ok() && out.ok()) return callError(kSymDestroyStream, destroyed);
  return out;
}

void Extractor::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (h_ == nullptr) return;
  // Close reports nothing; a throwing destroy still leaves this extractor
  // closed, so it is never destroyed twice.
  destroyQuietly(*api_, std::exchange(h_, nullptr));
}

}  // namespace sherpa
