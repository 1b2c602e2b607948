// What each step of the diarization buys: runs speaker::Diarize on WAV files
// with its steps turned on one after another, from the plain baseline (all
// off) to the service's own setting (all on), then with each of two steps
// left out of the whole, each with the speaker count estimated and given.
// Speech is found by the Silero model when <model-dir> holds one (as the
// service does), and the whole runs once more with the energy gate.
//
//   diarize_steps [--only NAME,NAME] [--estimated] <model-dir> <runtime-dir> <file.wav>:<speakers> ...
//
// --only runs the named settings alone; --estimated leaves out the runs
// with the count given.
//
// Prints one JSON line per file, setting and count mode:
//   {"file":"c01.wav","steps":"baseline","given":false,
//    "segments":[[0,3.4,0],[3.9,7.1,1],...]}
#include <algorithm>
#include <cstdio>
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

// Cumulative up to "+turn test" (the service's setting): each adds one
// step to the one before. "+boundaries" is the setting before the turn
// test, and "+mode test" adds the optional mode test to that instead.
const Setting kSettings[] = {
    //                         speech graph  stradd merge  bounds modes  turns
    {"baseline",              {false, false, false, false, false, false, false}},
    {"+neighbour graph",      {false, true,  false, false, false, false, false}},
    {"+speech frames",        {true,  true,  false, false, false, false, false}},
    {"+straddlers",           {true,  true,  true,  false, false, false, false}},
    {"+split and merge",      {true,  true,  true,  true,  false, false, false}},
    {"+boundaries",           {true,  true,  true,  true,  true,  false, false}},
    {"+turn test",            {true,  true,  true,  true,  true,  false, true}},
    {"+mode test",            {true,  true,  true,  true,  true,  true,  false}},
    // And each of the two middle steps left out of the whole.
    {"all but straddlers",    {true,  true,  false, true,  true,  false, true}},
    {"all but split/merge",   {true,  true,  true,  false, true,  false, true}},
    // The whole with the energy gate instead of the speech model.
    {"all, energy gate",      {true,  true,  true,  true,  true,  false, true},  true},
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> only;
  bool estimated_only = false;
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
                 "usage: diarize_steps [--only NAME,NAME] [--estimated] <model-dir> <runtime-dir> "
                 "<file.wav>:<speakers> ...\n");
    return 2;
  }
  base::Result<cli::OpenEngine> open = cli::openEngine(argv[1], argv[2], 1);
  if (!open.ok()) {
    std::fprintf(stderr, "%s\n", open.error().text().c_str());
    return 1;
  }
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
      for (const bool given : {false, true}) {
        if (given && estimated_only) continue;
        speaker::DiarizeParams p;
        if (given) p.speakers = speakers;
        std::vector<float> scratch = *samples;
        base::Result<speaker::Diarization> d = speaker::Diarize(open->engine(), scratch, p, s.steps,
                                                                   s.gate ? nullptr : vad.get());
        if (!d.ok()) {
          std::fprintf(stderr, "%s: %s\n", path.c_str(), d.error().text().c_str());
          return 1;
        }
        std::string line = "{\"file\":\"" + path + "\",\"steps\":\"" + s.name + "\",\"given\":" +
                           (given ? "true" : "false") + ",\"segments\":[";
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
  return 0;
}
