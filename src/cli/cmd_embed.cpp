#include <string>
#include <utility>
#include <vector>

#include "base/flags.h"
#include "base/fs.h"
#include "base/json_write.h"
#include "cli/commands.h"
#include "cli/engine_open.h"
#include "cli/reorder.h"
#include "speaker/engine.h"

namespace cli {

namespace {

void writeWindow(base::JsonWriter& w, const speaker::Window& win) {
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

base::Error cmdEmbed(const Args& args) {
  base::FlagSet fs("embed");
  LocFlags loc = locFlags(fs);
  double* window = fs.Float64("window", 0, "embed in windows of this many seconds (0 = one vector for the clip)");
  double* hop = fs.Float64("hop", 0, "seconds between window starts (default: the window)");
  double* min_len = fs.Float64(
      "min-len", 0, "keep a final partial window of at least this many seconds (default: half the window)");
  double* min_rms = fs.Float64("min-rms", 0.003, "skip windows quieter than this RMS");
  if (base::Error err = fs.Parse(reorder(args)); !err.ok()) return err;
  if (fs.Args().size() != 1) return base::Error::New("embed: one WAV path required");

  // The clip is read and decoded before anything native is loaded.
  base::Result<std::vector<float>> samples = readClip(fs.Args()[0]);
  if (!samples.ok()) return samples.error();

  // The extractor is released when `open` goes out of scope, on every way out.
  base::Result<OpenEngine> open = openEngine(*loc.model_dir, *loc.runtime_dir, *loc.threads);
  if (!open.ok()) return open.error();
  const speaker::Engine& engine = open->engine();

  // Everything is computed before anything is written.
  std::vector<float> embedding;
  std::vector<speaker::Window> windows;
  const bool windowed = *window > 0;
  if (windowed) {
    const double h = *hop > 0 ? *hop : *window;
    const double m = *min_len > 0 ? *min_len : *window / 2;
    base::Result<std::vector<speaker::Window>> r = engine.Windows(*samples, *window, h, m, *min_rms);
    if (!r.ok()) return r.error();
    windows = std::move(*r);
  } else {
    base::Result<std::vector<float>> r = engine.Embed(*samples);
    if (!r.ok()) return r.error();
    embedding = std::move(*r);
  }

  base::JsonWriter w;
  w.BeginObject();
  w.Key("dim");
  w.Int(engine.Dim());
  if (!windowed) {
    w.Key("embedding");
    w.Float32Array(embedding);
  }
  w.Key("model");
  w.String(engine.Model);
  w.Key("seconds");
  w.Float64(static_cast<double>(samples->size()) / speaker::SampleRate);
  if (windowed) {
    w.Key("windows");
    w.BeginArray();
    for (const speaker::Window& win : windows) writeWindow(w, win);
    w.EndArray();
  }
  w.EndObject();
  if (!w.ok()) return w.error();
  return base::WriteStdout(w.str() + "\n");
}

}  // namespace cli
