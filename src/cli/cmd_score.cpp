/*
 * Implements the score command: each of two inputs is either a .json vector read directly or audio
 * decoded and embedded, and both pass through speaker::Centered with an optional mean vector.
 * Their cosine is then written to standard output as a JSON object. The engine is opened only when
 * the first audio input needs it and is kept for the second.
 */
#include <optional>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/fs.h"
#include "base/json_write.h"
#include "cli/commands.h"
#include "cli/engine_open.h"
#include "cli/reorder.h"
#include "speaker/scoring.h"

namespace cli {

namespace {

// Compares the last five characters to ".json", folding only ASCII upper case, so "A.JSON"
// matches; any other name, including one shorter than five characters, is read as audio.
bool hasJSONSuffix(const std::string& path) {
  constexpr std::string_view kSuffix = ".json";
  if (path.size() < kSuffix.size()) return false;
  for (size_t i = 0; i < kSuffix.size(); ++i) {
    char c = path[path.size() - kSuffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSuffix[i]) return false;
  }
  return true;
}

}  // namespace

base::Error cmdScore(const Args& args) {
  base::FlagSet fs("score");
  LocFlags loc = locFlags(fs);
  std::string* mean_path =
      fs.String("mean", "", "JSON vector to subtract from both before the cosine (the catalog owner's mean)");
  // An opt-in documented in README, kept out of the listing so that the
  // command's help reads as it always has.
  bool* convert = fs.Bool("convert", false, "convert recordings of any accepted format to 16 kHz mono");
  fs.Unlist("convert");
  if (base::Error err = fs.Parse(reorder(args)); !err.ok()) return err;
  if (fs.Args().size() != 2) {
    return base::Error::New("score: two inputs required (each a .wav or a .json vector)");
  }

  // The engine is opened on the first WAV input only, so two vector files
  // score without the model or the native libraries. It stays open until
  // this command returns.
  std::optional<OpenEngine> engine;
  auto load = [&](const std::string& path) -> base::Result<std::vector<float>> {
    if (hasJSONSuffix(path)) return readVector(path);
    base::Result<std::vector<float>> samples = *convert ? readRecording(path) : readClip(path);
    if (!samples.ok()) return samples.error();
    // Only the first audio input opens the engine; a second audio input reuses it. A failure to
    // open returns before anything is embedded.
    if (!engine) {
      base::Result<OpenEngine> open = openEngine(*loc.model_dir, *loc.runtime_dir, *loc.threads);
      if (!open.ok()) return open.error();
      engine = std::move(*open);
    }
    return engine->engine().Embed(*samples);
  };

  std::vector<std::vector<float>> inputs;
  for (const std::string& path : fs.Args()) {
    base::Result<std::vector<float>> v = load(path);
    // The first failing input ends the loop with its path prefixed, so the second input is not
    // read after the first fails.
    if (!v.ok()) return base::Error::Wrap(path + ": " + v.error().text(), v.error());
    inputs.push_back(std::move(*v));
  }

  // The mean is read only after both inputs load, so input errors are reported before a bad --mean
  // file.
  std::optional<std::vector<float>> mean;
  if (!mean_path->empty()) {
    base::Result<std::vector<float>> m = readVector(*mean_path);
    if (!m.ok()) return base::Error::Wrap("mean: " + m.error().text(), m.error());
    mean = std::move(*m);
  }
  // The span views `mean`, which must outlive it; without --mean both Centered calls get an empty
  // optional.
  std::optional<std::span<const float>> mean_view;
  if (mean) mean_view = std::span<const float>(*mean);

  base::Result<std::vector<float>> a = speaker::Centered(inputs[0], mean_view);
  if (!a.ok()) return a.error();
  base::Result<std::vector<float>> b = speaker::Centered(inputs[1], mean_view);
  if (!b.ok()) return b.error();
  base::Result<double> cosine = speaker::Cosine(*a, *b);
  if (!cosine.ok()) return cosine.error();

  base::JsonWriter w;
  w.BeginObject();
  w.Key("centered");
  // Reports whether a mean vector was supplied, not whether it changed either vector.
  w.Bool(mean.has_value());
  w.Key("cosine");
  w.Float64(*cosine);
  w.EndObject();
  if (!w.ok()) return w.error();
  return base::WriteStdout(w.str() + "\n");
}

}  // namespace cli
