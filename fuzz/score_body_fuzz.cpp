// Fuzzes the score-request decoder and the score route behind it.
//
// Every input is decoded four times: whole, as a body cut at the limit,
// in place from a buffer with spare room (as the server holds it), and by
// the general reader alone, which must agree with the quick one; a
// decoded request is written back as JSON and decoded again, which must
// give the same vectors bit for bit. The score route's answer must be one
// well-formed JSON value: a result or the error envelope.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "api/http.h"
#include "api/score_request.h"
#include "api/server.h"
#include "base/json_read.h"
#include "base/json_write.h"

namespace {

void writeList(base::JsonWriter& w, const std::optional<std::vector<float>>& v) {
  if (v) w.Float32Array(*v); else w.Null();
}

bool sameBits(const std::optional<std::vector<float>>& a, const std::optional<std::vector<float>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->size() != b->size()) return false;
  return a->empty() || std::memcmp(a->data(), b->data(), a->size() * sizeof(float)) == 0;
}

bool sameResult(const base::Result<api::ScoreRequest>& x, const base::Result<api::ScoreRequest>& y) {
  if (x.ok() != y.ok()) return false;
  if (!x.ok()) return x.error().text() == y.error().text();
  if (!sameBits(x->A, y->A) || !sameBits(x->B, y->B) || !sameBits(x->Embedding, y->Embedding) ||
      !sameBits(x->Mean, y->Mean) || x->Candidates.size() != y->Candidates.size()) {
    return false;
  }
  for (size_t i = 0; i < x->Candidates.size(); ++i) {
    if (x->Candidates[i].first != y->Candidates[i].first ||
        !sameBits(x->Candidates[i].second, y->Candidates[i].second)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  base::Result<api::ScoreRequest> r = api::DecodeScoreRequest(body, false);
  base::Result<api::ScoreRequest> cut = api::DecodeScoreRequest(body, true);
  // Cutting only ever turns "the value does not end" into "too large".
  if (r.ok() != cut.ok() && !(!cut.ok() && cut.error().text() == api::kBodyTooLarge)) __builtin_trap();
  // A body held as the server holds it is read in place, whole first: the
  // same request or the same error.
  std::string held;
  held.reserve(size + api::kBodySpareBytes);
  held.assign(body);
  base::Result<api::ScoreRequest> in_place = api::DecodeScoreRequest(held, false, held.capacity() - held.size());
  if (!sameResult(r, in_place)) __builtin_trap();
  // The general reader alone (the quick one takes bodies of the usual
  // shape): the same request or the same error, bit for bit.
  if (!sameResult(r, api::DecodeScoreRequestFull(held, false, held.capacity() - held.size()))) __builtin_trap();
  if (r.ok()) {
    base::JsonWriter w;
    w.BeginObject();
    w.Key("a"); writeList(w, r->A);
    w.Key("b"); writeList(w, r->B);
    w.Key("embedding"); writeList(w, r->Embedding);
    w.Key("mean"); writeList(w, r->Mean);
    w.Key("candidates");
    w.BeginObject();
    for (const auto& [name, v] : r->Candidates) {
      w.Key(name);
      writeList(w, v);
    }
    w.EndObject();
    w.EndObject();
    if (!w.ok()) __builtin_trap();  // decoded floats are always finite
    base::Result<api::ScoreRequest> again = api::DecodeScoreRequest(w.str(), false);
    if (!again.ok()) __builtin_trap();
    if (!sameBits(r->A, again->A) || !sameBits(r->B, again->B) || !sameBits(r->Embedding, again->Embedding) ||
        !sameBits(r->Mean, again->Mean) || r->Candidates.size() != again->Candidates.size()) {
      __builtin_trap();
    }
  }

  api::Server server;  // the score route never uses the engine
  api::Request req;
  req.method = "POST";
  req.path = "/v1/score";
  req.body = std::string(body);
  req.content_length = static_cast<int64_t>(size);
  const api::Response res = server.Handler().Serve(req);
  if (res.status != 200 && res.status != 400) __builtin_trap();
  if (res.body.empty() || res.body.back() != '\n') __builtin_trap();
  base::JsonDocument doc;
  if (!doc.Open(res.body).ok()) __builtin_trap();
  return 0;
}
