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

#include "api/http.h"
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

// The error of a decoding whose MemoryMeter found no room in the budget.
inline constexpr std::string_view kNoRoom = "no room in the memory budget";

// What the decoders count on their meter, in bytes: a vector of n
// elements (its heap block), and a candidate's entry with a name of
// `length` bytes (the entry with room to grow its list, the name's heap
// block beyond the short-string buffer, and the entry that finds a
// repeated name).
inline int64_t VectorBytes(size_t n) { return static_cast<int64_t>(4 * n + 16); }
inline int64_t CandidateBytes(size_t length) {
  const int64_t name = length > 15 ? static_cast<int64_t>(length) + 17 : 0;
  return 2 * static_cast<int64_t>(sizeof(std::pair<std::string, std::optional<std::vector<float>>>)) + 64 +
         2 * name;
}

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
// `meter`, when given, counts the memory the request takes as it is built
// (candidates and vectors); when it finds no room the decoding stops with
// kNoRoom.
// A number in a list longer than base::kMaxJsonNumberBytes fails before it
// is read.
// Errors: the JSON reader's ("json: ...", a number shown by its excerpt
// only), kBodyTooLarge, kNoRoom.
// A body of the usual shape is read by DecodePlainScoreRequest
// (score_request_plain.h); any other by DecodeScoreRequestFull.
base::Result<ScoreRequest> DecodeScoreRequest(std::string_view body, bool truncated, size_t readable_past_end = 0,
                                              MemoryMeter* meter = nullptr);

// The general reader behind DecodeScoreRequest, for every body: the same
// arguments and the same results.
base::Result<ScoreRequest> DecodeScoreRequestFull(std::string_view body, bool truncated,
                                                  size_t readable_past_end = 0, MemoryMeter* meter = nullptr);

}  // namespace api
