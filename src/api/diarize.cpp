// POST /v1/diarize: one recording in, who spoke when out.
//
// The body is read and decoded as for /v1/embed. Query parameters, each
// optional (an empty value is the default); a value out of its range is
// refused, never replaced by the default:
//   window        seconds per embedding, 0.5 to 30         (1.5)   bad_window
//   hop           seconds between windows, 0.01 to window  (half the window) bad_window
//   min_rms       speech level, 0 to 1       (set by the recording) bad_window
//   speakers      the known count, 1 to 32                 (estimated) bad_request
//   min_speakers  lower bound on the estimate, 1 to 32     (1)     bad_request
//   max_speakers  bound on the estimate, 1 to 32           (8)     bad_request
// min_speakers above a given max_speakers is a bad_request; above the
// default, it raises the bound.
//   format        json or rttm                             (json)  bad_request
//   names         1: name the speakers from the caller's voices (voices_route.h);
//                 0 or absent: S1, S2, ...                          bad_request
//   threshold     with names=1, the cosine a voice must reach      bad_request
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "api/media.h"
#include "api/qf.h"
#include "api/request_audio.h"
#include "api/respond.h"
#include "api/route_meter.h"
#include "api/server.h"
#include "api/voices_route.h"
#include "api/window_limits.h"
#include "speaker/diarize.h"
#include "speaker/diarize_json.h"

namespace api {
namespace {

constexpr int kMaxSpeakers = 32;

struct Refusal {
  ApiError error;
  std::string message;
};

// The query value of `name`, or nullopt when it is absent or empty.
std::optional<std::string> param(const Request& req, std::string_view name) {
  std::optional<std::string> v = QueryValue(req.raw_query, name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// A number in [lo, hi]; `def` when absent.
std::optional<double> number(const Request& req, std::string_view name, double def, double lo, double hi) {
  const std::optional<std::string> text = param(req, name);
  if (!text) return def;
  const double v = qf(*text, std::numeric_limits<double>::quiet_NaN());
  if (!std::isfinite(v) || v < lo || v > hi) return std::nullopt;
  return v;
}

// A whole number in [1, kMaxSpeakers] written in decimal digits; `def`
// when absent.
std::optional<int> count(const Request& req, std::string_view name, int def) {
  const std::optional<std::string> text = param(req, name);
  if (!text) return def;
  if (text->size() > 3) return std::nullopt;
  int v = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > kMaxSpeakers) return std::nullopt;
  return v;
}

// The parameters of a request, or why they cannot be used.
std::optional<Refusal> readParams(const Request& req, speaker::DiarizeParams& p, bool& rttm) {
  const speaker::DiarizeParams def;
  const std::optional<double> window = number(req, "window", def.window, 0.5, 30);
  if (!window) return Refusal{ApiError::kBadWindow, "window must be a number of seconds from 0.5 to 30"};
  p.window = *window;
  const std::optional<double> hop = number(req, "hop", p.window * 0.5, 0.01, p.window);
  if (!hop) return Refusal{ApiError::kBadWindow, "hop must be a number of seconds from 0.01 to the window"};
  p.hop = *hop;
  // Absent, the energy gate follows the recording's own levels.
  const std::optional<double> min_rms = number(req, "min_rms", def.min_rms, 0, 1);
  if (!min_rms) return Refusal{ApiError::kBadWindow, "min_rms must be a number from 0 to 1"};
  p.min_rms = *min_rms;
  const std::string range = "1 to " + std::to_string(kMaxSpeakers);
  const std::optional<int> speakers = count(req, "speakers", 0);
  if (!speakers) return Refusal{ApiError::kBadRequest, "speakers must be a whole number from " + range};
  p.speakers = *speakers;
  const std::optional<int> max_speakers = count(req, "max_speakers", def.max_speakers);
  if (!max_speakers) return Refusal{ApiError::kBadRequest, "max_speakers must be a whole number from " + range};
  p.max_speakers = *max_speakers;
  const std::optional<int> min_speakers = count(req, "min_speakers", def.min_speakers);
  if (!min_speakers) return Refusal{ApiError::kBadRequest, "min_speakers must be a whole number from " + range};
  p.min_speakers = *min_speakers;
  if (p.min_speakers > p.max_speakers) {
    if (param(req, "max_speakers")) {
      return Refusal{ApiError::kBadRequest, "min_speakers must not be above max_speakers"};
    }
    p.max_speakers = p.min_speakers;  // the default bound gives way to a larger floor
  }
  const std::string format = param(req, "format").value_or("json");
  if (format != "json" && format != "rttm") return Refusal{ApiError::kBadRequest, "format must be json or rttm"};
  rttm = format == "rttm";
  return std::nullopt;
}

// What a diarization of `samples` samples in at most `windows` windows
// holds besides its samples: per window its record and vector, its row of
// the matrix clustered and its labels and scores (a few hundred bytes),
// and its whitened copy for the resegmentation (dim doubles); per 50 ms
// frame its marks; and the pair matrix of the windows clustered densely.
int64_t workingMemory(int64_t samples, int64_t windows, int64_t dim) {
  const int64_t per_window = 2 * static_cast<int64_t>(sizeof(speaker::Window)) + 2 * dim * 4 + dim * 8 + 16 + 512;
  const int64_t frames = samples / 800 + 1;
  constexpr int64_t kClustering = speaker::DiarizeClusterCap * speaker::DiarizeClusterCap * 8 * 2;
  return windows * per_window + frames * 24 + kClustering;
}

}  // namespace

Response diarize(const Server& s, const Request& req) {
  if (req.body_too_large) {
    return writeErr(ApiError::kTooLarge, "body over " + std::to_string(kMaxBodyBytes) + " bytes");
  }
  speaker::DiarizeParams params;
  bool rttm = false;
  if (const std::optional<Refusal> r = readParams(req, params, rttm)) return writeErr(r->error, r->message);
  const std::string names = param(req, "names").value_or("0");
  if (names != "0" && names != "1") return writeErr(ApiError::kBadRequest, "names must be 0 or 1");

  MemoryMeter meter = RouteMeter(req);
  base::Result<std::vector<float>> samples = DecodeRequestAudio(req, meter);
  if (!samples.ok()) return AudioRefusal(samples.error());
  // The same bounds as windowed embedding: the window vectors then take
  // less memory than the samples, and the model time stays in proportion
  // to the audio.
  const auto n = static_cast<int64_t>(samples->size());
  const int64_t windows = speaker::DiarizeWindowBound(n, params.hop);
  if (const std::optional<std::string> fault =
          WindowLimitFault(samples->size(), windows, speaker::DiarizeWindowedSamples(n, params))) {
    return writeErr(ApiError::kBadWindow, *fault);
  }
  if (!meter.Add(workingMemory(n, windows, s.Engine->Dim()))) return busy();
  params.calibration = s.Calibration;
  // The detection and the model runs of this request stop once it is
  // cancelled.
  const std::unique_ptr<speaker::SpeechDetector> speech = s.Speech ? s.Speech(req.cancel) : nullptr;
  speaker::CancelableEmbedder model(s.Engine->E, req.cancel);
  const speaker::Engine engine{s.Engine->Model, &model};
  base::Result<speaker::Diarization> d = speaker::Diarize(engine, *samples, params, {}, speech.get());
  if (!d.ok() && d.error().Is(base::ErrCanceled())) return canceled();
  if (!d.ok()) return writeErr(ApiError::kEmbedFailed, d.error().text());
  if (s.Stats != nullptr) s.Stats->CountAudio(RouteSlot(req.path), static_cast<int64_t>(samples->size()));
  if (names == "1") {
    if (std::optional<Response> refused = NameSpeakers(s, req, *d, rttm)) return *refused;
  }

  if (rttm) {
    Response r;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = speaker::DiarizationRTTM(*d);
    // Built whole before it is counted: at most a line per 50 ms of speech,
    // against the 3200 bytes of samples that 50 ms took.
    if (!meter.Add(static_cast<int64_t>(r.body.capacity()))) return busy();
    return r;
  }
  base::JsonWriter w;
  CountAnswer(w, meter);
  w.Reserve(4096 + d->segments.size() * 64 + d->speakers.size() * 4096);
  speaker::WriteDiarization(w, *s.Engine, *d);
  return writeJSON(200, w);
}

}  // namespace api
