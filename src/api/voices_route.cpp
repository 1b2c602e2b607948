// The voices routes (voices_route.h). Each handler reads its request into
// an owner, a name and a query vector, asks voices::Voices, and writes the
// answer; nothing here knows how voices are kept or searched.
#include "api/voices_route.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/media.h"
#include "api/qf.h"
#include "api/request_audio.h"
#include "api/respond.h"
#include "api/route_meter.h"
#include "api/server.h"
#include "api/voice_metrics.h"
#include "base/json_read.h"
#include "voices/voices.h"

namespace api {
namespace {

// The number of matches /v1/identify returns without ?top, and the largest ?top it accepts.
constexpr int kDefaultTop = 5;
constexpr int kMaxTop = 100;

// A route's refusal: the answer to give instead.
struct Refused {
  Response answer;
};

// Each helper returns its value or the answer to send instead. Callers test with
// std::get_if<Refused> and return at the first refusal, so later steps see only accepted input.
template <typename T>
using Or = std::variant<T, Refused>;

Refused refuse(ApiError e, std::string_view message) { return {writeErr(e, message)}; }

// An error that Is voices::ErrUnavailable becomes store_unavailable, and any other store error
// becomes internal. Both carry the store's text.
Refused storeRefusal(const base::Error& e) {
  if (e.Is(voices::ErrUnavailable())) return refuse(ApiError::kStoreUnavailable, e.text());
  return refuse(ApiError::kInternal, e.text());
}

// The owner of the request's voices: "local" without keys, else the
// owner of the bearer key the router has already accepted.
Or<std::string> ownerOf(const Server& s, const Request& req, bool for_write) {
  // Without configured keys every request shares the one owner "local", so voices are not
  // separated by client.
  if (s.Keys.empty()) return std::string("local");
  std::string_view key = req.Header("Authorization").value_or("");
  // The "Bearer " prefix is stripped so the store gets the bare key, and a header without it is
  // passed whole. for_write is handed on to OwnerOfKey unchanged.
  if (key.starts_with("Bearer ")) key.remove_prefix(7);
  base::Result<std::string> owner = s.Voices->OwnerOfKey(std::string(key), for_write);
  if (!owner.ok()) return storeRefusal(owner.error());
  return *owner;
}

Or<VoiceModel> modelOf(const Server& s) {
  // An empty VoiceModelOf means no voice model (store_unavailable), while one that fails is an
  // internal error.
  if (!s.VoiceModelOf) return refuse(ApiError::kStoreUnavailable, "this server keeps no voices");
  base::Result<VoiceModel> m = s.VoiceModelOf();
  if (!m.ok()) return refuse(ApiError::kInternal, m.error().text());
  return *m;
}

// The threshold of the request: ?threshold=t (from -1 to 1), else the
// model's.
Or<double> thresholdOf(const Request& req, const VoiceModel& m) {
  std::optional<std::string> t = QueryValue(req.raw_query, "threshold");
  // An absent or empty ?threshold= falls back to the model's threshold. qf is given NaN as its
  // default so that text it cannot read fails the isfinite test: "0.7" is taken, "1.5" or "abc"
  // gets 400.
  if (!t || t->empty()) return m.threshold;
  const double v = qf(*t, std::numeric_limits<double>::quiet_NaN());
  if (!std::isfinite(v) || v < -1 || v > 1) return refuse(ApiError::kBadRequest, "threshold must be a number from -1 to 1");
  return v;
}

bool isJson(const Request& req) {
  // Parameters after ';' and trailing spaces are dropped and the rest is compared with EqualFold,
  // so "application/json ; charset=utf-8" counts as JSON. Any other type, or none, is read as
  // audio.
  std::string_view ct = req.Header("Content-Type").value_or("");
  ct = ct.substr(0, ct.find(';'));
  while (!ct.empty() && ct.back() == ' ') ct.remove_suffix(1);
  return EqualFold(ct, "application/json");
}

// The request's vector, unit length: {"embedding":[192 numbers]} for a
// JSON body, else the embedding of the audio body (as /v1/embed takes it).
Or<std::vector<float>> queryVector(const Server& s, const Request& req) {
  // A body cut at kMaxBodyBytes is refused before either branch reads it.
  if (req.body_too_large) {
    return refuse(ApiError::kTooLarge, "body over " + std::to_string(kMaxBodyBytes) + " bytes");
  }
  std::vector<float> raw;
  if (isJson(req)) {
    base::JsonDocument doc;
    base::JsonObject obj;
    std::optional<std::vector<float>> embedding;
    // Each step runs only if the one before succeeded, so the first JSON fault is the one reported
    // as bad_json.
    base::Error e = doc.Open(req.body);
    if (e.ok()) e = doc.RootObject(obj);
    if (e.ok()) {
      static constexpr std::string_view kNames[] = {"embedding"};
      e = base::ReadJsonRecord(obj, kNames, [&](int, base::JsonValue v) { return base::ReadFloat32Array(v, embedding); });
    }
    if (e.ok()) e = doc.Finish();
    if (!e.ok()) return refuse(ApiError::kBadJson, e.text());
    // A well-formed body without "embedding", or with a length other than voices::kDim, is
    // bad_vector rather than bad_json.
    if (!embedding) return refuse(ApiError::kBadVector, "embedding is missing");
    if (embedding->size() != static_cast<size_t>(voices::kDim)) {
      return refuse(ApiError::kBadVector, "embedding has " + std::to_string(embedding->size()) + " values, want " +
                                              std::to_string(voices::kDim));
    }
    raw = std::move(*embedding);
  } else {
    // Audio is decoded under the route's memory meter and embedded by the engine. A clip too short
    // gets too_short, and any other embedding failure gets embed_failed.
    MemoryMeter meter = RouteMeter(req);
    base::Result<std::vector<float>> samples = DecodeRequestAudio(req, meter);
    if (!samples.ok()) return Refused{AudioRefusal(samples.error())};
    base::Result<std::vector<float>> r = s.Engine->Embed(*samples);
    if (!r.ok()) {
      if (r.error().Is(speaker::ErrClipTooShort())) return refuse(ApiError::kTooShort, r.error().text());
      return refuse(ApiError::kEmbedFailed, r.error().text());
    }
    // Audio is counted in Stats only after a successful embedding, under this path's route slot,
    // as the decoded sample count.
    if (s.Stats != nullptr) s.Stats->CountAudio(RouteSlot(req.path), static_cast<int64_t>(samples->size()));
    raw = std::move(*r);
  }
  std::vector<float> unit;
  // Both branches end here, so a JSON vector and an embedded clip are normalised alike. A vector
  // that UnitVector rejects (non-finite or all zeros) is refused.
  if (!voices::UnitVector(raw, unit)) {
    return refuse(ApiError::kBadVector, "embedding must be finite and not all zeros");
  }
  return unit;
}

// The {name} and what follows it ("" or "verify"), decoded per segment
// from the path as received.
struct Target {
  std::string name;
  std::string tail;
};

Or<Target> targetOf(const Request& req) {
  // The received path is split before unescaping, so an escaped slash stays inside one segment
  // instead of splitting the name. The decoded path is used only when raw_path is empty.
  const std::string_view raw = req.raw_path.empty() ? std::string_view(req.path) : std::string_view(req.raw_path);
  std::vector<std::string> segments;
  // Scanning starts after the leading '/': "/v1/voices/ann/verify" gives "v1", "voices", "ann",
  // "verify". "/v1/voices/ann/" gives an empty fourth segment, which the shape test below refuses.
  size_t start = 1;
  for (;;) {
    const size_t slash = raw.find('/', start);
    std::optional<std::string> seg = UnescapePath(raw.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (!seg) return refuse(ApiError::kBadName, "the path has a malformed percent escape");
    segments.push_back(std::move(*seg));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // "v1", "voices", name[, "verify"]
  if (segments.size() < 3 || segments.size() > 4 || segments[0] != "v1" || segments[1] != "voices" ||
      (segments.size() == 4 && segments[3] != "verify")) {
    return refuse(ApiError::kBadName, "want /v1/voices/{name} or /v1/voices/{name}/verify");
  }
  Target t{segments[2], segments.size() == 4 ? segments[3] : ""};
  // The decoded name must also pass the store's name rules, and a non-empty NameFault text becomes
  // the bad_name message.
  if (const std::string fault = voices::NameFault(t.name); !fault.empty()) return refuse(ApiError::kBadName, fault);
  return t;
}

// Keys are written in alphabetical order, with "embedding" only when a print is passed: fetch
// passes one, while enrol and the list do not. Times go out as RFC 3339 from millisecond counts.
void writeRecord(base::JsonWriter& w, const voices::VoiceInfo& v, const std::vector<float>* print) {
  w.BeginObject();
  w.Key("created");
  w.String(voices::Rfc3339(v.created_ms));
  if (print != nullptr) {
    w.Key("embedding");
    w.Float32Array(*print);
  }
  w.Key("model");
  w.String(v.model);
  w.Key("name");
  w.String(v.name);
  w.Key("samples");
  w.Int(v.samples);
  w.Key("updated");
  w.String(voices::Rfc3339(v.updated_ms));
  w.EndObject();
}

std::string otherModelMessage(const std::string& name, const std::string& voice_model, const std::string& served) {
  return "voice \"" + name + "\" was made by model " + voice_model + "; this server runs " + served +
         ", whose vectors are never compared with it";
}

// The body becomes a unit vector before the store is asked for anything. Enrol is the only handler
// that asks for the owner with for_write true.
Response enrol(const Server& s, const Request& req, const Target& t, const VoiceModel& m) {
  Or<std::vector<float>> q = queryVector(s, req);
  if (auto* r = std::get_if<Refused>(&q)) return r->answer;
  Or<std::string> owner = ownerOf(s, req, true);
  if (auto* r = std::get_if<Refused>(&owner)) return r->answer;
  base::Result<voices::OpResult> done =
      s.Voices->Enrol(std::get<std::string>(owner), t.name, m.id, std::move(std::get<std::vector<float>>(q)));
  if (!done.ok()) return storeRefusal(done.error()).answer;
  using O = voices::OpResult::Outcome;
  // Every outcome but kDone returns its own error. kDone falls through to write the voice as the
  // store now holds it, without its embedding.
  switch (done->outcome) {
    case O::kDone: break;
    case O::kOtherModel: return writeErr(ApiError::kOtherModel, otherModelMessage(t.name, done->voice.model, m.id));
    case O::kFull:
      return writeErr(ApiError::kVoiceFull, "voice \"" + t.name + "\" has " +
                                                std::to_string(voices::kMaxSamplesPerVoice) +
                                                " samples, the most a voice may take");
    case O::kTooMany:
      return writeErr(ApiError::kTooManyVoices,
                      "this key has " + std::to_string(voices::kMaxVoicesPerOwner) + " voices, the most it may keep");
    case O::kNoVoice: return writeErr(ApiError::kInternal, "enrolment found no voice");
  }
  const voices::Voice& v = done->voice;
  base::JsonWriter w;
  // The Voice is narrowed to a VoiceInfo in aggregate order: name, model, samples, created,
  // updated.
  writeRecord(w, {v.name, v.model, v.samples, v.created_ms, v.updated_ms}, nullptr);
  return writeJSON(200, w);
}

Response fetch(const Server& s, const Request& req, const Target& t) {
  Or<std::string> owner = ownerOf(s, req, false);
  if (auto* r = std::get_if<Refused>(&owner)) return r->answer;
  // A store failure, no voice of that name for this owner (no_voice), or the record with its
  // stored embedding, which fetch writes out.
  auto got = s.Voices->Get(std::get<std::string>(owner), t.name);
  if (!got.ok()) return storeRefusal(got.error()).answer;
  if (!*got) return writeErr(ApiError::kNoVoice, "no voice named \"" + t.name + "\"");
  base::JsonWriter w;
  writeRecord(w, (*got)->first, &(*got)->second);
  return writeJSON(200, w);
}

Response erase(const Server& s, const Request& req, const Target& t) {
  Or<std::string> owner = ownerOf(s, req, false);
  if (auto* r = std::get_if<Refused>(&owner)) return r->answer;
  // The bool tells whether this owner had a voice of that name, and false answers no_voice.
  base::Result<bool> gone = s.Voices->Delete(std::get<std::string>(owner), t.name);
  if (!gone.ok()) return storeRefusal(gone.error()).answer;
  if (!*gone) return writeErr(ApiError::kNoVoice, "no voice named \"" + t.name + "\"");
  base::JsonWriter w;
  w.BeginObject();
  w.Key("deleted");
  w.String(t.name);
  w.EndObject();
  return writeJSON(200, w);
}

Response verify(const Server& s, const Request& req, const Target& t, const VoiceModel& m) {
  // Threshold, body and owner are checked first. The timer starts just before the lookup, so the
  // search time counted covers Get and the dot product but not decoding or embedding.
  Or<double> threshold = thresholdOf(req, m);
  if (auto* r = std::get_if<Refused>(&threshold)) return r->answer;
  Or<std::vector<float>> q = queryVector(s, req);
  if (auto* r = std::get_if<Refused>(&q)) return r->answer;
  Or<std::string> owner = ownerOf(s, req, false);
  if (auto* r = std::get_if<Refused>(&owner)) return r->answer;
  const auto start = std::chrono::steady_clock::now();
  auto got = s.Voices->Get(std::get<std::string>(owner), t.name);
  if (!got.ok()) return storeRefusal(got.error()).answer;
  if (!*got) return writeErr(ApiError::kNoVoice, "no voice named \"" + t.name + "\"");
  const voices::VoiceInfo& info = (*got)->first;
  // A voice made by another model is refused rather than scored against this model's vector.
  if (info.model != m.id) return writeErr(ApiError::kOtherModel, otherModelMessage(t.name, info.model, m.id));
  const std::vector<float>& print = (*got)->second;
  const std::vector<float>& qv = std::get<std::vector<float>>(q);
  double dot = 0;
  // Summed in double over the stored print and narrowed to float. "same" compares inclusively, so
  // a cosine equal to the threshold counts as the same voice.
  for (size_t i = 0; i < print.size(); ++i) dot += static_cast<double>(print[i]) * qv[i];
  const auto cosine = static_cast<float>(dot);
  if (s.VoiceStats != nullptr) s.VoiceStats->CountSearch(std::chrono::steady_clock::now() - start);
  const double thr = std::get<double>(threshold);
  base::JsonWriter w;
  w.BeginObject();
  w.Key("cosine");
  w.Float32(cosine);
  w.Key("name");
  w.String(t.name);
  w.Key("same");
  w.Bool(cosine >= thr);
  w.Key("threshold");
  w.Float64(thr);
  w.EndObject();
  return writeJSON(200, w);
}

// Why there is no store, when the default one could not be opened.
Response noVoices(const Server& s) {
  std::string why = "this server keeps no voices";
  // The reason the default store failed to open is appended only when one was recorded.
  if (!s.VoicesUnavailable.empty()) why += ": " + s.VoicesUnavailable;
  return writeErr(ApiError::kStoreUnavailable, why);
}

}  // namespace

// Checks run in a fixed order: no store, no voice model, store not available, then owner. The
// catalogue is read only after all pass, and the writer reserves about 200 bytes per voice up
// front.
Response voicesList(const Server& s, const Request& req) {
  if (s.Voices == nullptr) return noVoices(s);
  Or<VoiceModel> m = modelOf(s);
  if (auto* r = std::get_if<Refused>(&m)) return r->answer;
  if (!s.Voices->Available()) return writeErr(ApiError::kStoreUnavailable, voices::ErrUnavailable().text());
  Or<std::string> owner = ownerOf(s, req, false);
  if (auto* r = std::get_if<Refused>(&owner)) return r->answer;
  const std::vector<voices::VoiceInfo> list = s.Voices->catalogue().List(std::get<std::string>(owner));
  MemoryMeter meter = RouteMeter(req);
  base::JsonWriter w;
  CountAnswer(w, meter);
  w.Reserve(256 + list.size() * 200);
  w.BeginObject();
  w.Key("model");
  w.String(std::get<VoiceModel>(m).id);
  w.Key("threshold");
  w.Float64(std::get<VoiceModel>(m).threshold);
  w.Key("voices");
  w.BeginArray();
  for (const voices::VoiceInfo& v : list) writeRecord(w, v, nullptr);
  w.EndArray();
  w.EndObject();
  return writeJSON(200, w);
}

Response voiceFamily(const Server& s, const Request& req) {
  Or<Target> t = targetOf(req);
  if (auto* r = std::get_if<Refused>(&t)) return r->answer;
  const Target& target = std::get<Target>(t);
  // "verify" is the only tail targetOf lets through. For any method but POST it gets a 405 with
  // Allow: POST here, before the store is looked at.
  const bool post = req.method == "POST";
  if (!target.tail.empty() && !post) {
    Response r;
    r.status = 405;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.headers.emplace_back("Allow", "POST");
    r.body = "Method Not Allowed\n";
    return r;
  }
  if (s.Voices == nullptr) return noVoices(s);
  Or<VoiceModel> m = modelOf(s);
  if (auto* r = std::get_if<Refused>(&m)) return r->answer;
  if (!s.Voices->Available()) return writeErr(ApiError::kStoreUnavailable, voices::ErrUnavailable().text());
  // POST with verify scores against the voice, POST without a tail enrols, DELETE erases, and any
  // other method reads the voice with its embedding.
  if (post && target.tail == "verify") return verify(s, req, target, std::get<VoiceModel>(m));
  if (post) return enrol(s, req, target, std::get<VoiceModel>(m));
  if (req.method == "DELETE") return erase(s, req, target);
  return fetch(s, req, target);
}

Response identify(const Server& s, const Request& req) {
  if (s.Voices == nullptr) return noVoices(s);
  Or<VoiceModel> m = modelOf(s);
  if (auto* r = std::get_if<Refused>(&m)) return r->answer;
  const VoiceModel& model = std::get<VoiceModel>(m);
  Or<double> threshold = thresholdOf(req, model);
  if (auto* r = std::get_if<Refused>(&threshold)) return r->answer;
  int top = kDefaultTop;
  // ?top must be whole and from 1 to kMaxTop: "3" gives 3, while "2.5", "0" and "101" get 400.
  // Unreadable text yields NaN, which fails the range test.
  if (std::optional<std::string> t = QueryValue(req.raw_query, "top"); t && !t->empty()) {
    const double v = qf(*t, std::numeric_limits<double>::quiet_NaN());
    if (!(v >= 1 && v <= kMaxTop) || v != std::floor(v)) {
      return writeErr(ApiError::kBadRequest, "top must be a whole number from 1 to " + std::to_string(kMaxTop));
    }
    top = static_cast<int>(v);
  }
  // Threshold and top are checked before availability, so a bad query gets 400 even while the
  // store is down.
  if (!s.Voices->Available()) return writeErr(ApiError::kStoreUnavailable, voices::ErrUnavailable().text());
  Or<std::vector<float>> q = queryVector(s, req);
  if (auto* r = std::get_if<Refused>(&q)) return r->answer;
  Or<std::string> owner = ownerOf(s, req, false);
  if (auto* r = std::get_if<Refused>(&owner)) return r->answer;
  const auto start = std::chrono::steady_clock::now();
  // Identify fills in this count, written as other_models beside the matches. Each match's "same"
  // uses the same inclusive threshold as verify.
  int64_t other = 0;
  base::Result<std::vector<voices::Match>> found =
      s.Voices->Identify(std::get<std::string>(owner), model.id, std::get<std::vector<float>>(q), top, &other);
  if (!found.ok()) return storeRefusal(found.error()).answer;
  if (s.VoiceStats != nullptr) s.VoiceStats->CountSearch(std::chrono::steady_clock::now() - start);
  const double thr = std::get<double>(threshold);
  base::JsonWriter w;
  w.BeginObject();
  w.Key("matches");
  w.BeginArray();
  for (const voices::Match& x : *found) {
    w.BeginObject();
    w.Key("cosine");
    w.Float32(x.cosine);
    w.Key("name");
    w.String(x.name);
    w.Key("same");
    w.Bool(x.cosine >= thr);
    w.EndObject();
  }
  w.EndArray();
  w.Key("model");
  w.String(model.id);
  w.Key("other_models");
  w.Int(other);
  w.Key("threshold");
  w.Float64(thr);
  w.EndObject();
  return writeJSON(200, w);
}

// Returns nullopt after relabelling d's speakers in place, or the answer to send instead. A
// speaker no voice matches at or above the threshold keeps its label.
std::optional<Response> NameSpeakers(const Server& s, const Request& req, speaker::Diarization& d, bool rttm) {
  if (s.Voices == nullptr) return noVoices(s);
  Or<VoiceModel> m = modelOf(s);
  if (auto* r = std::get_if<Refused>(&m)) return r->answer;
  const VoiceModel& model = std::get<VoiceModel>(m);
  Or<double> threshold = thresholdOf(req, model);
  if (auto* r = std::get_if<Refused>(&threshold)) return r->answer;
  if (!s.Voices->Available()) return writeErr(ApiError::kStoreUnavailable, voices::ErrUnavailable().text());
  Or<std::string> owner = ownerOf(s, req, false);
  if (auto* r = std::get_if<Refused>(&owner)) return r->answer;
  struct Candidate {
    float cosine;
    size_t speaker;
    std::string name;
  };
  std::vector<Candidate> all;
  // Three names per speaker, so that a speaker whose best voice went to a
  // closer speaker may still take its second.
  constexpr int kPerSpeaker = 3;
  // Each speaker's own embedding is searched and timed as one search, and matches below the
  // threshold are dropped.
  for (size_t i = 0; i < d.speakers.size(); ++i) {
    const auto start = std::chrono::steady_clock::now();
    int64_t other = 0;
    base::Result<std::vector<voices::Match>> found =
        s.Voices->Identify(std::get<std::string>(owner), model.id, d.speakers[i].embedding, kPerSpeaker, &other);
    if (!found.ok()) return storeRefusal(found.error()).answer;
    if (s.VoiceStats != nullptr) s.VoiceStats->CountSearch(std::chrono::steady_clock::now() - start);
    for (voices::Match& x : *found) {
      if (x.cosine >= std::get<double>(threshold)) all.push_back({x.cosine, i, std::move(x.name)});
    }
  }
  // Assignment is greedy from the highest cosine down: each speaker takes one name at most and
  // each name one speaker, with stable_sort keeping speaker order among ties. With speaker 0 to
  // ann at 0.9, and speaker 1 to ann at 0.8 and bob at 0.7, speaker 0 gets ann and speaker 1 bob.
  std::stable_sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) { return a.cosine > b.cosine; });
  std::vector<bool> named(d.speakers.size(), false);
  std::vector<std::string> used;
  for (Candidate& c : all) {
    if (named[c.speaker] || std::find(used.begin(), used.end(), c.name) != used.end()) continue;
    named[c.speaker] = true;
    used.push_back(c.name);
    std::string label = c.name;
    // RTTM fields are separated by whitespace, so in an RTTM answer each space, tab, newline, CR,
    // VT or FF in a name becomes '_': "Ann Lee" becomes "Ann_Lee".
    if (rttm) {
      for (char& ch : label) {
        if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f') ch = '_';
      }
    }
    d.speakers[c.speaker].label = std::move(label);
  }
  return std::nullopt;
}

}  // namespace api
