// POST /v1/embed: one recording in, one embedding (or per-window
// embeddings) out.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "api/media.h"
#include "api/qf.h"
#include "api/request_audio.h"
#include "api/respond.h"
#include "api/route_meter.h"
#include "api/server.h"
#include "api/window_limits.h"
#include "base/json_write.h"
#include "speaker/embed_json.h"

namespace api {
namespace {

// The usual text of one window: a float32 component seldom takes more
// than 15 bytes and its comma, plus the record's keys and three numbers.
// The writer counts what it really takes.
int64_t windowBytes(int64_t dim) { return dim * 16 + 96; }

// What one window holds while the request runs: its record (with room for
// the list to double) and its vector.
int64_t windowMemory(int64_t dim) {
  return 2 * static_cast<int64_t>(sizeof(speaker::Window)) + dim * static_cast<int64_t>(sizeof(float)) + 16;
}

// An upper bound on the windows the engine's walk visits, or -1 when the
// values are ones the engine refuses by itself.
int64_t windowCount(size_t samples, double window, double hop) {
  const double w = window * speaker::SampleRate;
  const double h = hop * speaker::SampleRate;
  if (!std::isfinite(w) || !std::isfinite(h) || w < 1 || h < 1 || h >= 9.2e18) return -1;
  const auto step = static_cast<int64_t>(h);
  const auto n = static_cast<int64_t>(samples);
  return (n + step - 1) / step;
}

}  // namespace

Response embed(const Server& s, const Request& req) {
  if (req.body_too_large) {
    return writeErr(ApiError::kTooLarge, "body over " + std::to_string(kMaxBodyBytes) + " bytes");
  }
  const std::optional<std::string> window_text = QueryValue(req.raw_query, "window");
  const bool windowed = window_text && !window_text->empty();
  MemoryMeter meter = RouteMeter(req);
  // A whole-clip run's own memory is counted with the samples.
  base::Result<std::vector<float>> samples = DecodeRequestAudio(req, meter, !windowed);
  if (!samples.ok()) return AudioRefusal(samples.error());
  // The model runs of this request stop once it is cancelled.
  speaker::CancelableEmbedder model(s.Engine->E, req.cancel);
  const speaker::Engine engine{s.Engine->Model, &model};
  const double seconds = static_cast<double>(samples->size()) / speaker::SampleRate;

  std::vector<float> embedding;
  std::vector<speaker::Window> windows;
  if (windowed) {
    const double window = qf(*window_text, 3);
    const double hop = qf(QueryValue(req.raw_query, "hop").value_or(""), window);
    const double min_len = qf(QueryValue(req.raw_query, "min_len").value_or(""), window * 0.5);
    const double min_rms = qf(QueryValue(req.raw_query, "min_rms").value_or(""), 0.003);
    const int64_t count = windowCount(samples->size(), window, hop);
    const double work = speaker::WindowedSamples(static_cast<int64_t>(samples->size()), window, hop, min_len);
    if (const std::optional<std::string> fault = WindowLimitFault(samples->size(), count, work)) {
      return writeErr(ApiError::kBadWindow, *fault);
    }
    if (count > 0 && !meter.Add(count * windowMemory(engine.Dim()))) return busy();
    base::Result<std::vector<speaker::Window>> r = engine.Windows(*samples, window, hop, min_len, min_rms);
    if (!r.ok() && r.error().Is(base::ErrCanceled())) return canceled();
    if (!r.ok()) return writeErr(ApiError::kBadWindow, r.error().text());
    windows = std::move(*r);
  } else {
    base::Result<std::vector<float>> r = engine.Embed(*samples);
    if (!r.ok()) {
      if (r.error().Is(base::ErrCanceled())) return canceled();
      if (r.error().Is(speaker::ErrClipTooShort())) return writeErr(ApiError::kTooShort, r.error().text());
      return writeErr(ApiError::kEmbedFailed, r.error().text());
    }
    embedding = std::move(*r);
  }
  if (s.Stats != nullptr) s.Stats->CountAudio(RouteSlot(req.path), static_cast<int64_t>(samples->size()));

  base::JsonWriter w;
  CountAnswer(w, meter);
  w.Reserve(static_cast<size_t>(windowBytes(engine.Dim())) * (windowed ? windows.size() + 1 : 1));
  if (windowed) {
    speaker::WriteWindows(w, engine, seconds, windows);
  } else {
    speaker::WriteEmbedding(w, engine, seconds, embedding);
  }
  return writeJSON(200, w);
}

}  // namespace api
