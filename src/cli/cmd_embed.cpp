#include <string>
#include <utility>
#include <vector>

#include "base/flags.h"
#include "base/fs.h"
#include "base/json_write.h"
#include "cli/commands.h"
#include "cli/engine_open.h"
#include "cli/reorder.h"
#include "speaker/embed_json.h"
#include "speaker/engine.h"

namespace cli {

base::Error cmdEmbed(const Args& args) {
  base::FlagSet fs("embed");
  LocFlags loc = locFlags(fs);
  double* window = fs.Float64("window", 0, "embed in windows of this many seconds (0 = one vector for the clip)");
  double* hop = fs.Float64("hop", 0, "seconds between window starts (default: the window)");
  double* min_len = fs.Float64(
      "min-len", 0, "keep a final partial window of at least this many seconds (default: half the window)");
  double* min_rms = fs.Float64("min-rms", 0.003, "skip windows quieter than this RMS");
  // An opt-in documented in README, kept out of the listing so that the
  // command's help reads as it always has.
  bool* convert = fs.Bool("convert", false, "convert a recording of any accepted format to 16 kHz mono");
  fs.Unlist("convert");
  if (base::Error err = fs.Parse(reorder(args)); !err.ok()) return err;
  if (fs.Args().size() != 1) return base::Error::New("embed: one WAV path required");

  // The clip is read and decoded before anything native is loaded.
  base::Result<std::vector<float>> samples = *convert ? readRecording(fs.Args()[0]) : readClip(fs.Args()[0]);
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
  const double seconds = static_cast<double>(samples->size()) / speaker::SampleRate;
  if (windowed) {
    speaker::WriteWindows(w, engine, seconds, windows);
  } else {
    speaker::WriteEmbedding(w, engine, seconds, embedding);
  }
  if (!w.ok()) return w.error();
  return base::WriteStdout(w.str() + "\n");
}

}  // namespace cli
