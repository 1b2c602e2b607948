// The yardstick for ranking many candidates: a bare simdjson On-Demand
// parse of a score body that reads every number with get_double, beside
// our own decoder (the quick reader this body takes, and the general one
// alone) and the whole score route on the same body, in one run.
//
//   candidates_parse <n> <body-out.json>
//
// Writes {"candidates":{"spk00000":[...],...},"embedding":[...]} with n
// candidates of 192 dimensions to the given file (for the service side of
// the comparison) and prints the best of 10 rounds for each, in ms.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <simdjson.h>

#include "api/http.h"
#include "api/score_request.h"
#include "api/server.h"
#include "score_body.h"

namespace {

double bareParse(const simdjson::padded_string& body, double* checksum) {
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc = parser.iterate(body);
  double sum = 0;
  for (auto field : doc.get_object()) {
    std::string_view key = field.unescaped_key();
    if (key == "embedding") {
      for (double d : field.value().get_array()) sum += d;
    } else {
      for (auto cand : field.value().get_object()) {
        for (double d : cand.value().get_array()) sum += d;
      }
    }
  }
  *checksum = sum;
  return sum;
}

template <typename Fn>
double elapsedMs(Fn fn) {
  const auto t = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: candidates_parse <n> <body-out.json>\n");
    return 2;
  }
  const int n = std::atoi(argv[1]);
  const std::string text = bench::CandidatesBody(n);
  std::FILE* f = std::fopen(argv[2], "wb");
  if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  const simdjson::padded_string padded(text);
  // The body as the server holds it: read with spare capacity past its end.
  std::string body;
  body.reserve(text.size() + api::kBodySpareBytes);
  body = text;
  // The whole route as the server runs it once the body is in: decode,
  // rank, write the answer.
  api::Server server;
  server.Version = "bench";
  const api::RootHandler handler = server.Handler();
  api::Request req;
  req.method = "POST";
  req.path = "/v1/score";
  req.headers = {{"Content-Type", "application/json"}};
  req.content_length = static_cast<int64_t>(body.size());
  req.body.reserve(body.size() + api::kBodySpareBytes);
  req.body = body;

  // Best of 10 rounds; each round times all three in turn, so a change in
  // the machine's speed during the run touches them alike.
  double checksum = 0, bare = 1e30, ours = 1e30, full = 1e30, route = 1e30;
  size_t count = 0, answer_bytes = 0;
  int status = 0;
  for (int round = 0; round < 10; ++round) {
    bare = std::min(bare, elapsedMs([&] { bareParse(padded, &checksum); }));
    ours = std::min(ours, elapsedMs([&] {
      base::Result<api::ScoreRequest> r = api::DecodeScoreRequest(body, false, body.capacity() - body.size());
      count = r.ok() ? r->Candidates.size() : 0;
    }));
    full = std::min(full, elapsedMs([&] {
      base::Result<api::ScoreRequest> r = api::DecodeScoreRequestFull(body, false, body.capacity() - body.size());
      if (!r.ok() || r->Candidates.size() != count) count = 0;
    }));
    route = std::min(route, elapsedMs([&] {
      const api::Plan plan = handler.Begin(req);
      const api::Response res = handler.Run(plan, req);
      status = res.status;
      answer_bytes = res.body.size();
    }));
  }
  std::printf("body %zu bytes, %d candidates\n", text.size(), n);
  std::printf("bare simdjson get_double: %.1f ms (checksum %.3f)\n", bare, checksum);
  std::printf("DecodeScoreRequest:       %.1f ms (%zu candidates) ratio %.2f\n", ours, count, ours / bare);
  std::printf("  the general reader alone: %.1f ms ratio %.2f\n", full, full / bare);
  std::printf("POST /v1/score route:     %.1f ms (status %d, %zu bytes out) ratio %.2f\n", route, status, answer_bytes,
              route / bare);
  return 0;
}
