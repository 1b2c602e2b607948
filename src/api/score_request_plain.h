// The quick reader for score bodies of the usual shape.
//
// Nearly every score body is an object of number lists, written by a
// program: no escapes, no repeated or unknown members. This reader takes
// such a body in one pass over its bytes, several times faster than the
// general reader (which indexes the whole text first), and declines
// everything else.
//
// Thread safety: a pure function.
#pragma once

#include <optional>
#include <string_view>

#include "api/score_request.h"

namespace api {

// Reads `body` when it is, apart from JSON white space around and between
// tokens, exactly one object whose members are
//   - "a", "b", "embedding" or "mean" (as DecodeScoreRequest matches them),
//     each null or an array of numbers and nulls;
//   - "candidates": null, or an object whose members are null or such
//     arrays;
// with every member name a string without escapes or control characters
// in valid UTF-8, no top-level member twice and no candidate name twice,
// and every number within the float range and at most
// base::kMaxJsonNumberBytes long. Returns nullopt for any other
// body; whenever it returns a request, DecodeScoreRequestFull returns the
// same request, bit for bit.
// `meter`, when given, counts what the request takes as DecodeScoreRequest
// says; nullopt also when it finds no room (the meter then refuses the
// general reader too). What a declined body counted is taken off again.
std::optional<ScoreRequest> DecodePlainScoreRequest(std::string_view body, MemoryMeter* meter = nullptr);

}  // namespace api
