#include "api/score_request.h"

#include <unordered_map>

#include "api/http.h"
#include "api/score_request_plain.h"
#include "base/json_read.h"

namespace api {
namespace {

using simdjson::ondemand::json_type;

// Counts n bytes on the meter, if any: kNoRoom when there is no room.
base::Error count(MemoryMeter* meter, int64_t n) {
  return meter == nullptr || meter->Add(n) ? base::Error() : base::Error::New(std::string(kNoRoom));
}

// Reads a list and counts the vector it made.
base::Error readList(base::JsonValue v, std::optional<std::vector<float>>& out, MemoryMeter* meter) {
  if (base::Error e = base::ReadFloat32Array(v, out); !e.ok()) return e;
  return out ? count(meter, VectorBytes(out->size())) : base::Error();
}

// Reads a "candidates" value (an object or null) into req, keeping each
// name once at the position of its first appearance. A null empties what
// earlier "candidates" members filled in, as it would any map.
base::Error readCandidates(base::JsonValue v, ScoreRequest& req, std::unordered_map<std::string, size_t>& index,
                           MemoryMeter* meter) {
  json_type t;
  if (auto err = v.type().get(t)) return base::JsonError(err);
  if (t == json_type::null) {
    if (base::Error e = base::SkipJsonValue(v); !e.ok()) return e;
    req.Candidates.clear();
    index.clear();
    return base::Error();
  }
  if (t != json_type::object) {
    (void)base::SkipJsonValue(v);
    return base::Error::New(std::string("json: cannot unmarshal ") +
                            (t == json_type::array    ? "array"
                             : t == json_type::string ? "string"
                             : t == json_type::number ? "number"
                                                      : "bool") +
                            " into map[string][]float32");
  }
  base::JsonObject obj;
  if (auto err = v.get_object().get(obj)) return base::JsonError(err);
  return base::ForEachJsonMember(obj, [&](std::string_view name, base::JsonValue vec) {
    auto [it, inserted] = index.try_emplace(std::string(name), req.Candidates.size());
    if (inserted) {
      req.Candidates.emplace_back(it->first, std::nullopt);
      if (base::Error e = count(meter, CandidateBytes(name.size())); !e.ok()) return e;
    }
    return readList(vec, req.Candidates[it->second].second, meter);
  });
}

// Reads the document's top-level value (null or an object) as a request.
base::Result<ScoreRequest> decodeDocument(base::JsonDocument& doc, MemoryMeter* meter) {
  ScoreRequest req;
  base::Result<json_type> type = doc.RootType();
  if (!type.ok()) return type.error();
  if (*type == json_type::null) {
    // Only the literal itself: "nul" or "nullx" are malformed, not null.
    if (base::Error e = doc.RootNull(); !e.ok()) return e;
    return req;
  }
  base::JsonObject obj;
  if (base::Error e = doc.RootObject(obj); !e.ok()) return e;
  static constexpr std::string_view kNames[] = {"a", "b", "embedding", "candidates", "mean"};
  std::unordered_map<std::string, size_t> index;
  base::Error e = base::ReadJsonRecord(obj, kNames, [&](int field, base::JsonValue v) -> base::Error {
    switch (field) {
      case 0: return readList(v, req.A, meter);
      case 1: return readList(v, req.B, meter);
      case 2: return readList(v, req.Embedding, meter);
      case 3: return readCandidates(v, req, index, meter);
      default: return readList(v, req.Mean, meter);
    }
  });
  if (!e.ok()) return e;
  return req;
}

static_assert(kBodySpareBytes >= simdjson::SIMDJSON_PADDING, "a body read from the network is indexed in place");

}  // namespace

base::Result<ScoreRequest> DecodeScoreRequest(std::string_view body, bool truncated, size_t readable_past_end,
                                              MemoryMeter* meter) {
  if (std::optional<ScoreRequest> plain = DecodePlainScoreRequest(body, meter)) return std::move(*plain);
  return DecodeScoreRequestFull(body, truncated, readable_past_end, meter);
}

base::Result<ScoreRequest> DecodeScoreRequestFull(std::string_view body, bool truncated, size_t readable_past_end,
                                                  MemoryMeter* meter) {
  if (readable_past_end >= simdjson::SIMDJSON_PADDING) {
    // Nearly every body is one JSON value and nothing else. Reading the
    // whole body in place saves finding where its first value ends (a
    // byte-by-byte walk over up to 64 MiB) and copying it. The answer
    // stands only when the value was read and nothing but white space
    // follows it, and then it is the same as from the first value alone.
    // Otherwise, failures included, the first value is found and read on
    // its own below, which decides (what this attempt counted is freed
    // before then).
    base::JsonDocument whole;
    const simdjson::padded_string_view text(body.data(), body.size(), body.size() + readable_past_end);
    if (whole.Open(text).ok()) {
      const int64_t before = meter ? meter->total() : 0;
      base::Result<ScoreRequest> r = decodeDocument(whole, meter);
      if (r.ok() && whole.Finish().ok()) return r;
      if (!r.ok() && r.error().text() == kNoRoom) return r;
      if (meter) meter->Add(before - meter->total());
    }
  }
  base::JsonDocument doc;
  if (base::Error e = doc.OpenFirstValue(body); !e.ok()) {
    // The only way OpenFirstValue fails on its own is a first value that
    // does not end within the text.
    if (truncated) return base::Error::New(std::string(kBodyTooLarge));
    return e;
  }
  return decodeDocument(doc, meter);
}

}  // namespace api
