/*
 * Maps each ApiError to its status and code and builds every JSON answer through writeJSON, so
 * error envelopes, busy and canceled share its failure handling: a writer out of budget becomes
 * busy(), any other writer error a 500 envelope. busy and canceled add "Retry-After: 1" to the
 * envelope writeErr built.
 */
#include "api/respond.h"

#include <string>

namespace api {

ApiErrorInfo Describe(ApiError e) {
  switch (e) {
    case ApiError::kUnauthorized: return {401, "unauthorized"};
    case ApiError::kTooLarge: return {413, "too_large"};
    case ApiError::kUnsupportedMedia: return {415, "unsupported_media"};
    case ApiError::kBadWindow: return {400, "bad_window"};
    case ApiError::kTooShort: return {422, "too_short"};
    case ApiError::kEmbedFailed: return {500, "embed_failed"};
    case ApiError::kBadJson: return {400, "bad_json"};
    case ApiError::kBadVector: return {400, "bad_vector"};
    case ApiError::kBadRequest: return {400, "bad_request"};
    case ApiError::kInternal: return {500, "internal"};
    case ApiError::kBusy: return {503, "busy"};
    case ApiError::kStoreUnavailable: return {503, "store_unavailable"};
    case ApiError::kNoVoice: return {404, "no_voice"};
    case ApiError::kOtherModel: return {409, "other_model"};
    case ApiError::kVoiceFull: return {409, "voice_full"};
    case ApiError::kTooManyVoices: return {409, "too_many_voices"};
    case ApiError::kBadName: return {400, "bad_name"};
    case ApiError::kCanceled: return {503, "canceled"};
  }
  // A value outside the enumerators falls through the switch and reads as 500 "internal".
  return {500, "internal"};
}

Response writeJSON(int status, base::JsonWriter& w) {
  // The line feed goes in through the writer, so that a writer whose
  // growth is counted has it counted too.
  w.LineFeed();
  // No room is checked first so that running out of budget answers with a retryable 503 rather
  // than a 500.
  if (!w.ok() && w.error().Is(base::ErrNoRoom())) return busy();
  // writeErr uses a writer of its own, so this answer does not touch the failed one.
  if (!w.ok()) return writeErr(ApiError::kInternal, w.error().text());
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = w.Take();
  return r;
}

Response writeErr(ApiError e, std::string_view message) {
  const ApiErrorInfo info = Describe(e);
  base::JsonWriter w;
  w.BeginObject();
  w.Key("error");
  w.BeginObject();
  w.Key("code");
  w.String(info.code);
  w.Key("message");
  w.String(message);
  w.EndObject();
  w.EndObject();
  // The status comes from the table, so status and code never disagree.
  return writeJSON(info.status, w);
}

Response busy() {
  Response r = writeErr(ApiError::kBusy, "server busy: too much request data held at once; retry later");
  // Added after writeErr returns, so the header rides on whatever answer it gave.
  r.headers.emplace_back("Retry-After", "1");
  return r;
}

}  // namespace api

namespace api {

Response canceled() {
  Response r = writeErr(ApiError::kCanceled, "request canceled: the client went away or the server is shutting down");
  // The same header as busy(): a client still connected may retry after a second.
  r.headers.emplace_back("Retry-After", "1");
  return r;
}

}  // namespace api
