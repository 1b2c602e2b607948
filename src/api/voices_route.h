// The voices routes: enrol, list, fetch, delete, verify and identify
// against the voices the server remembers (voices/voices.h).
//
//   GET    /v1/voices                      the caller's voices
//   POST   /v1/voices/{name}               enrol a sample (audio or {"embedding"})
//   GET    /v1/voices/{name}               one voice with its print
//   DELETE /v1/voices/{name}               erase it
//   POST   /v1/voices/{name}/verify        audio or {"embedding"} against it
//   POST   /v1/identify                    audio or {"embedding"} against all
//
// {name} is one path segment, percent-decoded from the path as received,
// so a name may hold '/' (as %2F), '%' (as %25) and any UTF-8. The answers
// and errors are described in docs/protocol.md. The routes are thin: the
// store, the catalogue and the search live in src/voices.
//
// Thread safety: the handlers share nothing but the Server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"
#include "speaker/diarize.h"

namespace api {

struct Server;

// The served model as voices see it: "sha256:<hex of the model file>" and
// the threshold (the server's --voice-threshold, else the model's
// calibration).
struct VoiceModel {
  std::string id;
  double threshold = 0;
};

Response voicesList(const Server& s, const Request& req);
Response voiceFamily(const Server& s, const Request& req);
Response identify(const Server& s, const Request& req);

// For /v1/diarize?names=1: labels each speaker of `d` whose voice matches
// one of the caller's voices at or above the threshold (?threshold=, else
// the model's) with that voice's name, best cosines first, each name
// given once; the others keep S1, S2, .... For RTTM (`rttm`) white space
// in a name becomes '_', as the format needs. Returns the refusal to
// answer instead (503 store_unavailable without voices, 400 bad_request
// for a bad threshold), or nullopt.
std::optional<Response> NameSpeakers(const Server& s, const Request& req, speaker::Diarization& d, bool rttm);

// The prefix of the {name} family's paths.
inline constexpr std::string_view kVoicePrefix = "/v1/voices/";

}  // namespace api
