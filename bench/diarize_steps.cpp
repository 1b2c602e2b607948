// What each step of the diarization buys: runs speaker::Diarize on WAV files
// with its steps turned on one after another, from the plain baseline (all
// off) to the service's own setting (all on), then with each of two steps
// left out of the whole, each with the speaker count estimated and given.
// Speech is found by the Silero model when <model-dir> holds one (as the
// service does), and the whole runs once more with the energy gate.
//
//   diarize_steps [--only NAME,NAME] [--estimated] [--vbx SPLIT,FA,FB,LOOP]
//                 [--calibration SAME,DIFFERENT] <model-dir> <runtime-dir> <file.wav>:<speakers> ...
//
// --only runs the named settings alone; --estimated leaves out the runs
// with the count given; --vbx and --calibration replace the clustering's
// parameters (vbx.h), to choose them on training conversations: --vbx
// takes several settings separated by '/', each run on every file (the
// model runs once per window whatever their number). Lines then carry
// "vbx":"<the setting>".
//
// Prints one JSON line per file, setting and count mode:
//   {"file":"c01.wav","steps":"baseline","given":false,
//    "segments":[[0,3.4,0],[3.9,7.1,1],...]}
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "cli/engine_open.h"
#include "sherpa/vad.h"
#include "speaker/diarize.h"
#include "speaker/wav.h"

namespace {

struct Setting {
  const char* name;
  speaker::DiarizeSteps steps;
  bool gate = false;  // the energy gate even with a speech model
};

// Cumulative up to "+boundaries" (the service's setting): each adds one
// step to the one before.
const Setting kSettings[] = {
    //                     speech resegment bounds
    {"baseline",          {false, false, false}},
    {"+speech frames",    {true,  false, false}},
    {"+resegmentation",   {true,  true,  false}},
    {"+boundaries",       {true,  true,  true}},
    // The whole with the energy gate instead of the speech model.
    {"all, energy gate",  {true,  true,  true},  true},
};

// "a,b,c" as numbers.
std::vector<double> numbers(const std::string& text) {
  std::vector<double> out;
  for (size_t at = 0; at <= text.size();) {
    const size_t comma = std::min(text.find(',', at), text.size());
    out.push_back(std::stod(text.substr(at, comma - at)));
    at = comma + 1;
  }
  return out;
}

// Remembers each clip's vector (keyed by its samples), so that trying
// several clustering settings on one file runs the model once per window.
class CachingEmbedder : public speaker::Embedder {
 public:
  explicit CachingEmbedder(speaker::Embedder* inner) : inner_(inner) {}
  int64_t Dim() const override { return inner_->Dim(); }
  base::Result<std::vector<float>> Embed(int64_t rate, std::span<const float> samples) override {
    uint64_t h = 1469598103934665603ull;
    for (float f : samples) {
      uint32_t bits = 0;
      std::memcpy(&bits, &f, 4);
      h = (h ^ bits) * 1099511628211ull;
    }
    const std::pair<uint64_t, size_t> key{h, samples.size()};
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    base::Result<std::vector<float>> v = inner_->Embed(rate, samples);
    if (v.ok()) cache_[key] = *v;
    return v;
  }

 private:
  speaker::Embedder* inner_;
  std::map<std::pair<uint64_t, size_t>, std::vector<float>> cache_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> only;
  bool estimated_only = false;
  speaker::DiarizeParams base;
  bool calibration_given = false;
  std::vector<speaker::VbxParams> vbx;
  std::vector<std::string> names;
  while (argc > 1 && argv[1][0] == '-' && argv[1][1] == '-') {
    const std::string flag = argv[1];
    if (flag == "--only" && argc > 2) {
      for (size_t at = 0;;) {
        const size_t comma = std::string(argv[2]).find(',', at);
        only.push_back(std::string(argv[2]).substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
      argv += 2;
      argc -= 2;
    } else if (flag == "--vbx" && argc > 2) {
      // Settings separated by '/': each file runs under each.
      const std::string all = argv[2];
      for (size_t at = 0; at <= all.size();) {
        const size_t slash = std::min(all.find('/', at), all.size());
        const std::vector<double> v = numbers(all.substr(at, slash - at));
        if (v.size() != 4) return 2;
        speaker::VbxParams q;
        q.ahc_split = v[0];
        q.fa = v[1];
        q.fb = v[2];
        q.loop = v[3];
        vbx.push_back(q);
        names.push_back(all.substr(at, slash - at));
        at = slash + 1;
      }
      argv += 2;
      argc -= 2;
    } else if (flag == "--calibration" && argc > 2) {
      const std::vector<double> v = numbers(argv[2]);
      if (v.size() != 2) return 2;
      base.calibration.same = v[0];
      base.calibration.different = v[1];
      calibration_given = true;
      argv += 2;
      argc -= 2;
    } else if (flag == "--estimated") {
      estimated_only = true;
      ++argv;
      --argc;
    } else {
      break;
    }
  }
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: diarize_steps [--only NAME,NAME] [--estimated] [--vbx SPLIT,FA,FB,LOOP] "
                 "[--calibration SAME,DIFFERENT] <model-dir> <runtime-dir> "
                 "<file.wav>:<speakers> ...\n");
    return 2;
  }
  base::Result<cli::OpenEngine> open = cli::openEngine(argv[1], argv[2], 1);
  if (!open.ok()) {
    std::fprintf(stderr, "%s\n", open.error().text().c_str());
    return 1;
  }
  if (!calibration_given) base.calibration = open->calibration();
  if (vbx.empty()) {
    vbx.push_back(base.vbx);
    names.emplace_back("default");
  }
  CachingEmbedder cached(open->engine().E);
  const speaker::Engine engine{open->engine().Model, &cached};
  std::unique_ptr<sherpa::VoiceActivityDetector> vad;
  const std::string vad_path = base::JoinPath({argv[1], sherpa::kVadModelFile});
  if (std::filesystem::exists(vad_path)) {
    base::Result<std::unique_ptr<sherpa::VoiceActivityDetector>> v = sherpa::VoiceActivityDetector::New(vad_path, 1);
    if (!v.ok()) {
      std::fprintf(stderr, "%s\n", v.error().text().c_str());
      return 1;
    }
    vad = std::move(*v);
  }
  for (int a = 3; a < argc; ++a) {
    const std::string arg = argv[a];
    const size_t colon = arg.rfind(':');
    const std::string path = arg.substr(0, colon);
    const int speakers = std::stoi(arg.substr(colon + 1));
    base::Result<base::Bytes> bytes = base::ReadFile(path, size_t{1} << 30);
    if (!bytes.ok()) {
      std::fprintf(stderr, "%s\n", bytes.error().text().c_str());
      return 1;
    }
    base::Result<std::vector<float>> samples = speaker::ReadWAV(bytes->span());
    if (!samples.ok()) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), samples.error().text().c_str());
      return 1;
    }
    for (const Setting& s : kSettings) {
      if (!only.empty() && std::find(only.begin(), only.end(), s.name) == only.end()) continue;
      for (size_t vi = 0; vi < vbx.size(); ++vi) {
      for (const bool given : {false, true}) {
        if (given && estimated_only) continue;
        speaker::DiarizeParams p = base;
        p.vbx = vbx[vi];
        if (given) p.speakers = speakers;
        std::vector<float> scratch = *samples;
        base::Result<speaker::Diarization> d = speaker::Diarize(engine, scratch, p, s.steps,
                                                                   s.gate ? nullptr : vad.get());
        if (!d.ok()) {
          std::fprintf(stderr, "%s: %s\n", path.c_str(), d.error().text().c_str());
          return 1;
        }
        std::string line = "{\"file\":\"" + path + "\",\"steps\":\"" + s.name + "\",\"vbx\":\"" + names[vi] +
                           "\",\"given\":" + (given ? "true" : "false") + ",\"segments\":[";
        for (size_t i = 0; i < d->segments.size(); ++i) {
          const speaker::Segment& g = d->segments[i];
          char buf[96];
          std::snprintf(buf, sizeof buf, "%s[%.2f,%.2f,%d]", i ? "," : "", g.start, g.end, g.speaker);
          line += buf;
        }
        line += "]}\n";
        std::fputs(line.c_str(), stdout);
      }
      }
    }
  }
  return 0;
}
