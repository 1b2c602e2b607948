// POST /v1/score: cosine of a pair, or candidates ranked against one
// embedding, optionally centred on a catalogue mean. Never runs the model.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api/respond.h"
#include "api/route_meter.h"
#include "api/score_request.h"
#include "api/server.h"
#include "base/excerpt.h"
#include "base/json_write.h"
#include "speaker/scoring.h"

namespace api {
namespace {

struct Score {
  const std::string* name;
  double cosine;
};

// Centred cosine of two vectors. Cosine itself refuses a result that is
// not finite ("score is not finite"), which JSON could not hold.
base::Result<double> centredCosine(std::span<const float> a, std::span<const float> b,
                                   std::optional<std::span<const float>> mean) {
  base::Result<std::vector<float>> ca = speaker::Centered(a, mean);
  if (!ca.ok()) return ca.error();
  base::Result<std::vector<float>> cb = speaker::Centered(b, mean);
  if (!cb.ok()) return cb.error();
  return speaker::Cosine(*ca, *cb);
}

// Cosine of an already centred embedding and a candidate centred here.
base::Result<double> centredCosineTo(std::span<const float> centred, std::span<const float> candidate,
                                     std::optional<std::span<const float>> mean) {
  base::Result<std::vector<float>> c = speaker::Centered(candidate, mean);
  if (!c.ok()) return c.error();
  return speaker::Cosine(centred, *c);
}

std::span<const float> view(const std::optional<std::vector<float>>& v) {
  return v ? std::span<const float>(*v) : std::span<const float>();
}

// The most text a ranked answer takes: each name as it is written
// (escapes included: "<" takes six bytes), each cosine at its longest, and
// the final line feed.
int64_t rankedAnswerBytes(const ScoreRequest& r) {
  constexpr int64_t kFrame = 14;  // {"scores":[ ]} and the line feed
  constexpr int64_t kEntry = 20 + static_cast<int64_t>(base::kMaxFloat64Text);  // {"name":,"cosine":}, a comma
  int64_t bytes = kFrame;
  for (const auto& candidate : r.Candidates) {
    bytes += kEntry + static_cast<int64_t>(base::JsonStringBytes(candidate.first));
  }
  return bytes;
}

}  // namespace

Response score(const Server&, const Request& req) {
  // What the request builds (a body of many tiny candidates decodes to
  // many times its size, names full of "<" are written back six times
  // their size) is counted as it grows.
  MemoryMeter meter = RouteMeter(req);
  base::Result<ScoreRequest> decoded =
      DecodeScoreRequest(req.body, req.body_too_large, req.body.capacity() - req.body.size(), &meter);
  if (!decoded.ok() && decoded.error().text() == kNoRoom) return busy();
  if (!decoded.ok()) {
    // A first value that a broken transfer cut off fails with the body
    // reader's own error; kBodyTooLarge is for the size limit alone.
    if (!req.body_error.empty() && decoded.error().text() == kBodyTooLarge) {
      return writeErr(ApiError::kBadJson, req.body_error);
    }
    return writeErr(ApiError::kBadJson, decoded.error().text());
  }
  const ScoreRequest& r = *decoded;
  std::optional<std::span<const float>> mean;
  if (r.Mean) mean = std::span<const float>(*r.Mean);
  base::JsonWriter w;
  CountAnswer(w, meter);

  if (r.A && r.B) {
    base::Result<double> c = centredCosine(*r.A, *r.B, mean);
    if (!c.ok()) return writeErr(ApiError::kBadVector, c.error().text());
    w.BeginObject();
    w.Key("cosine");
    w.Float64(*c);
    w.EndObject();
    return writeJSON(200, w);
  }
  if (!r.Embedding || r.Candidates.empty()) {
    return writeErr(ApiError::kBadRequest, "send {a,b} or {embedding,candidates}");
  }

  base::Result<std::vector<float>> ce = speaker::Centered(*r.Embedding, mean);
  if (!ce.ok()) return writeErr(ApiError::kBadVector, ce.error().text());
  if (!meter.Add(static_cast<int64_t>(r.Candidates.size() * sizeof(Score)))) return busy();
  std::vector<Score> scores;
  scores.reserve(r.Candidates.size());
  for (const auto& candidate : r.Candidates) {
    base::Result<double> s = centredCosineTo(*ce, view(candidate.second), mean);
    if (!s.ok()) {
      // The name as far as a message shows outside text: a refusal never
      // grows with what the client sent.
      return writeErr(ApiError::kBadVector, base::Error::Context(base::Excerpt(candidate.first), s.error()).text());
    }
    scores.push_back({&candidate.first, *s});
  }
  std::sort(scores.begin(), scores.end(), [](const Score& a, const Score& b) { return a.cosine > b.cosine; });

  // Room for the whole answer at once (asked of the meter): it then never
  // moves while it is written.
  w.Reserve(static_cast<size_t>(rankedAnswerBytes(r)));
  w.BeginObject();
  w.Key("scores");
  w.BeginArray();
  for (const Score& s : scores) {
    w.BeginObject();
    w.Key("name");
    w.String(*s.name);
    w.Key("cosine");
    w.Float64(s.cosine);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return writeJSON(200, w);
}

}  // namespace api
