// The response conventions every route shares: JSON bodies, the error
// envelope, and the one table of API errors (status and code together).
//
//   {"error":{"code":"bad_json","message":"json: syntax error"}}
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

#include "api/http.h"
#include "base/json_write.h"

namespace api {

// Every error the API reports. Pick the most specific one that applies.
enum class ApiError {
  kUnauthorized,      // 401 "unauthorized": no valid bearer key
  kTooLarge,          // 413 "too_large": embed body over the limit or cut off
  kUnsupportedMedia,  // 415 "unsupported_media": audio that cannot be decoded
  kBadWindow,         // 400 "bad_window": windowing cannot run with these values
  kTooShort,          // 422 "too_short": clip under half a second
  kEmbedFailed,       // 500 "embed_failed": the model failed on a whole clip
  kBadJson,           // 400 "bad_json": score body is not a score request
  kBadVector,         // 400 "bad_vector": vectors that cannot be scored
  kBadRequest,        // 400 "bad_request": neither scoring mode applies
  kInternal,          // 500 "internal": the server failed on this request (out of memory, a fault)
  kBusy,              // 503 "busy": the memory budget has no room for this request now; retry
  kStoreUnavailable,  // 503 "store_unavailable": the voices store cannot be used now; retry
  kNoVoice,           // 404 "no_voice": no voice of that name for this caller
  kOtherModel,        // 409 "other_model": the voice was made by another model
  kVoiceFull,         // 409 "voice_full": the voice has the most samples a voice may take
  kTooManyVoices,     // 409 "too_many_voices": the caller has the most voices it may keep
  kBadName,           // 400 "bad_name": not a voice name
  kCanceled,          // 503 "canceled": the work was stopped (client gone, server shutting down)
};

struct ApiErrorInfo {
  int status;
  std::string_view code;
};

// The status and code of `e`.
ApiErrorInfo Describe(ApiError e);

// A response with `status`, "Content-Type: application/json" and the
// writer's text followed by one line feed. A writer that failed gives
// another answer instead, never a malformed body: 503 "busy" (busy()) when
// its growth check found no room in the memory budget, else (a value JSON
// cannot hold) a 500 "internal" envelope.
Response writeJSON(int status, base::JsonWriter& w);

// The error envelope for `e` with `message`, through writeJSON.
Response writeErr(ApiError e, std::string_view message);

// The answer to a request the memory budget has no room for: 503 "busy"
// with "Retry-After: 1".
Response busy();

// The answer to a request whose work was stopped by its Context (the
// client went away, or the server is shutting down): 503 "canceled" with
// "Retry-After: 1". Nobody reads it when the client has gone; a client
// still there when the server stops may send the request again.
Response canceled();

}  // namespace api
