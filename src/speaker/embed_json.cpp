/*
 * Writes the embedding reports through a JsonWriter: either one whole-clip vector, or an array of
 * windows, each written by writeWindow. Top-level members go in key order, while each window keeps
 * Window's declaration order (start, end, rms, embedding).
 */
#include "speaker/embed_json.h"

namespace speaker {
namespace {

void writeWindow(base::JsonWriter& w, const Window& win) {
  w.BeginObject();
  w.Key("start");
  w.Float64(win.start);
  w.Key("end");
  w.Float64(win.end);
  w.Key("rms");
  w.Float64(win.rms);
  w.Key("embedding");
  w.Float32Array(win.embedding);
  w.EndObject();
}

}  // namespace

void WriteEmbedding(base::JsonWriter& w, const Engine& engine, double seconds,
                    std::span<const float> embedding) {
  w.BeginObject();
  w.Key("dim");
  w.Int(engine.Dim());
  w.Key("embedding");
  w.Float32Array(embedding);
  w.Key("model");
  w.String(engine.Model);
  w.Key("seconds");
  w.Float64(seconds);
  w.EndObject();
}

void WriteWindows(base::JsonWriter& w, const Engine& engine, double seconds,
                  const std::vector<Window>& windows) {
  w.BeginObject();
  w.Key("dim");
  w.Int(engine.Dim());
  w.Key("model");
  w.String(engine.Model);
  w.Key("seconds");
  w.Float64(seconds);
  w.Key("windows");
  w.BeginArray();
  // The windows keep the order given, which is start order for Engine::Windows results.
  for (const Window& win : windows) writeWindow(w, win);
  w.EndArray();
  w.EndObject();
}

}  // namespace speaker
