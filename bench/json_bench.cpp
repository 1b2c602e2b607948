// JSON output and input speed on the shapes the program handles: one
// 192-d embedding object written per request, vector documents read by the
// score command, and score requests with many candidates.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json_read.h"
#include "base/json_write.h"
#include "score_body.h"

namespace {

using bench::kDim;
using bench::MakeVector;

// Appends one object with the keys dim, embedding, model and seconds, then a newline written
// straight into the writer's string; it adds to whatever the writer already holds, so callers
// clear it first.
void writeEmbedding(base::JsonWriter& w, const std::vector<float>& v) {
  w.BeginObject();
  w.Key("dim");
  w.Int(kDim);
  w.Key("embedding");
  w.Float32Array(v);
  w.Key("model");
  w.String("speaker-eres2net");
  w.Key("seconds");
  w.Float64(3.2);
  w.EndObject();
  w.str().push_back('\n');
}

void BM_WriteEmbeddingObject(benchmark::State& state) {
  const std::vector<float> v = MakeVector(1);
  base::JsonWriter w;
  w.Reserve(8192);
  // One writer serves every round: Clear empties it each time, so after the loop w.str() holds
  // exactly one object, whose size feeds both the byte rate and the bytes counter.
  for (auto _ : state) {
    w.Clear();
    writeEmbedding(w, v);
    benchmark::DoNotOptimize(w.str().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.str().size()));
  state.counters["bytes"] = static_cast<double>(w.str().size());
}
BENCHMARK(BM_WriteEmbeddingObject);

void BM_ParseVectorDocument(benchmark::State& state) {
  base::JsonWriter w;
  // The document parsed is the same object shape the write benchmark times, built from a different
  // seed.
  writeEmbedding(w, MakeVector(2));
  const std::string doc = w.Take();
  for (auto _ : state) {
    auto v = base::ParseVectorDocument(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseVectorDocument);

void BM_ParseCandidates(benchmark::State& state) {
  // range(0) sets the candidate count, 1000 as registered below, with 192 numbers each.
  const std::string body = bench::CandidatesBody(static_cast<int>(state.range(0)));
  static constexpr std::string_view kNames[] = {"embedding", "candidates"};
  for (auto _ : state) {
    base::JsonDocument doc;
    std::vector<float> embedding;
    bool present = false;
    std::vector<std::pair<std::string, std::vector<float>>> cands;
    // Reserving one slot per candidate keeps emplace_back from reallocating the outer vector
    // during the timed round.
    cands.reserve(static_cast<size_t>(state.range(0)));
    base::Error e = doc.Open(body);
    base::JsonObject obj;
    if (e.ok()) e = doc.RootObject(obj);
    if (e.ok()) {
      // The callback gets the position of the matched name in kNames: 0 reads the embedding,
      // anything else reads the candidates object, whose members each become a name and vector
      // pair.
      e = base::ReadJsonRecord(obj, kNames, [&](int field, base::JsonValue v) -> base::Error {
        if (field == 0) return base::ReadFloat32Array(v, embedding, &present);
        base::JsonObject c;
        if (auto err = v.get_object().get(c)) return base::JsonError(err);
        return base::ForEachJsonMember(c, [&](std::string_view name, base::JsonValue vec) {
          cands.emplace_back(std::string(name), std::vector<float>());
          bool p = false;
          return base::ReadFloat32Array(vec, cands.back().second, &p);
        });
      });
    }
    // Any decode error marks the run failed and leaves the loop, so a broken body reports no rate.
    if (!e.ok()) {
      state.SkipWithError(e.text().c_str());
      break;
    }
    benchmark::DoNotOptimize(cands.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ParseCandidates)->Arg(1000);

// The indexing pass alone (simdjson stage 1 over the whole body), as the
// floor for BM_ParseCandidates.
void BM_IndexCandidatesOnly(benchmark::State& state) {
  const std::string body = bench::CandidatesBody(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    base::JsonDocument doc;
    // Only Open runs per round, with no field read, so its time is the floor for the full decode
    // above.
    base::Error e = doc.Open(body);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_IndexCandidatesOnly)->Arg(1000);

}  // namespace
