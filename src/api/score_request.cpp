#include "api/score_request.h"

#include <unordered_map>

#include "base/json_read.h"

namespace api {
namespace {

using simdjson::ondemand::json_type;

// Reads a "candidates" value (an object or null) into req, keeping each
// name once at the position of its first appearance.
base::Error readCandidates(base::JsonValue v, ScoreRequest& req,
                           std::unordered_map<std::string, size_t>& index) {
  json_type t;
  if (auto err = v.type().get(t)) return base::JsonError(err);
  if (t == json_type::null) return base::SkipJsonValue(v);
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

}  // namespace

base::Result<ScoreRequest> DecodeScoreRequest(std::string_view body, bool truncated) {
  base::JsonDocument doc;
  if (base::Error e = doc.OpenFirstValue(body); !e.ok()) {
    // The only way OpenFirstValue fails on its own is a first value that
    // does not end within the text.
    if (truncated) return base::Error::New(std::string(kBodyTooLarge));
    return e;
  }
  ScoreRequest req;
  base::Result<json_type> type = doc.RootType();
  if (!type.ok()) return type.error();
  if (*type == json_type::null) return req;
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

}  // namespace api
