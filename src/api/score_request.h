// The body of a score request and its decoding.
//
//   {"a":[...],"b":[...]}                                  pair mode
//   {"embedding":[...],"candidates":{"name":[...],...}}    candidates mode
//   either with "mean":[...] to centre every vector first
//
// Thread safety: plain values and pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace api {

struct ScoreRequest {
  // Absent (nullopt) when the key is missing or null; an empty JSON array
  // is present and empty.
  std::optional<std::vector<float>> A;
  std::optional<std::vector<float>> B;
  std::optional<std::vector<float>> Embedding;
  // Named vectors, each name once; a null candidate is an absent vector.
  std::vector<std::pair<std::string, std::optional<std::vector<float>>>> Candidates;
  std::optional<std::vector<float>> Mean;
};

// The message for a body whose first JSON value runs past the body limit.
inline constexpr std::string_view kBodyTooLarge = "http: request body too large";

// Decodes the first JSON value of `body` into a ScoreRequest:
//   - member names match "a", "b", "embedding", "candidates", "mean" exactly
//     first, otherwise without regard to case; other members are ignored
//     (but must be well-formed);
//   - a repeated list member replaces the earlier one; a repeated
//     "candidates" adds its entries (a name read twice keeps its later
//     vector);
//   - list elements must be numbers that fit a float32 (null reads as 0);
//   - only the first JSON value counts: whatever follows is ignored; a
//     top-level null gives a request with every field absent.
// `truncated` says the body was cut at the size limit: a first value that
// does not end within `body` then fails with kBodyTooLarge.
// `readable_past_end` bytes beyond `body`'s end may be read (a
// std::string's spare capacity); with enough of them (64) a body that is
// one JSON value and nothing else is read in place instead of from a copy.
// Errors: the JSON reader's ("json: ..."), kBodyTooLarge.
// A body of the usual shape is read by DecodePlainScoreRequest
// (score_request_plain.h); any other by DecodeScoreRequestFull.
base::Result<ScoreRequest> DecodeScoreRequest(std::string_view body, bool truncated, size_t readable_past_end = 0);

// The general reader behind DecodeScoreRequest, for every body: the same
// arguments and the same results.
base::Result<ScoreRequest> DecodeScoreRequestFull(std::string_view body, bool truncated,
                                                  size_t readable_past_end = 0);

}  // namespace api
