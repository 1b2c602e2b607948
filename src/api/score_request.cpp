#include "api/score_request.h"

#include <unordered_map>

#include "api/http.h"
#include "api/score_request_plain.h"
#include "base/json_read.h"

namespace api {
namespace {

using simdjson::ondemand::json_type;

// Reads a "candidates" value (an object or null) into req, keeping each
// name once at the position of its first appearance. A null empties what
// earlier "candidates" members filled in, as it would any map.
base::Error readCandidates(base::JsonValue v, ScoreRequest& req,
                           std::unordered_map<std::string, size_t>& index) {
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
    if (inserted) req.Candidates.emplace_back(it->first, std::nullopt);
    return base::ReadFloat32Array(vec, req.Candidates[it->second].second);
  });
}

// Reads the document's top-level value (null or an object) as a request.
base::Result<ScoreRequest> decodeDocument(base::JsonDocument& doc) {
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
      case 0: return base::ReadFloat32Array(v, req.A);
      case 1: return base::ReadFloat32Array(v, req.B);
      case 2: return base::ReadFloat32Array(v, req.Embedding);
      case 3: return readCandidates(v, req, index);
      default: return base::ReadFloat32Array(v, req.Mean);
    }
  });
  if (!e.ok()) return e;
  return req;
}

static_assert(kBodySpareBytes >= simdjson::SIMDJSON_PADDING, "a body read from the network is indexed in place");

}  // namespace

base::Result<ScoreRequest> DecodeScoreRequest(std::string_view body, bool truncated, size_t readable_past_end) {
  if (std::optional<ScoreRequest> plain = DecodePlainScoreRequest(body)) return std::move(*plain);
  return DecodeScoreRequestFull(body, truncated, readable_past_end);
}

base::Result<ScoreRequest> DecodeScoreRequestFull(std::string_view body, bool truncated, size_t readable_past_end) {
  if (readable_past_end >= simdjson::SIMDJSON_PADDING) {
    // Nearly every body is one JSON value and nothing else. Reading the
    // whole body in place saves finding where its first value ends (a
    // byte-by-byte walk over up to 64 MiB) and copying it. The answer
    // stands only when the value was read and nothing but white space
    // follows it, and then it is the same as from the first value alone.
    // Otherwise, failures included, the first value is found and read on
    // its own below, which decides.
    base::JsonDocument whole;
    const simdjson::padded_string_view text(body.data(), body.size(), body.size() + readable_past_end);
    if (whole.Open(text).ok()) {
      base::Result<ScoreRequest> r = decodeDocument(whole);
      if (r.ok() && whole.Finish().ok()) return r;
    }
  }
  base::JsonDocument doc;
  if (base::Error e = doc.OpenFirstValue(body); !e.ok()) {
    // The only way OpenFirstValue fails on its own is a first value that
    // does not end within the text.
    if (truncated) return base::Error::New(std::string(kBodyTooLarge));
    return e;
  }
  return decodeDocument(doc);
}

}  // namespace api
