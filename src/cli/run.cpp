#include "cli/run.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "assets/table.h"
#include "base/json_write.h"
#include "base/quote.h"
#include "cli/commands.h"
#include "cli/usage.h"

namespace cli {

namespace {

// Writes text to a stream; a failed write changes nothing about the outcome.
void emit(std::FILE* f, std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), f);
  (void)std::fflush(f);
}

// The manifest a launching program gets by starting us with QOR_DISCOVERY=1;
// members in ascending key order.
std::string discoveryManifest() {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("capabilities");
  w.BeginArray();
  w.EndArray();
  w.Key("description");
  w.String("Speaker embeddings (ERes2Net via sherpa-onnx) and cosine scores: local CLI, "
           "loopback server, stateless container");
  w.Key("manifestVersion");
  w.String("v1");
  w.Key("name");
  w.String("tindrel");
  w.Key("version");
  w.String(kVersion);
  w.EndObject();
  return w.str() + "\n";
}

// Ends the process with the manifest when QOR_DISCOVERY is exactly "1".
void runDiscoveryIfAsked() {
  const char* v = std::getenv("QOR_DISCOVERY");
  if (v == nullptr || std::string_view(v) != "1") return;
  emit(stdout, discoveryManifest());
  std::exit(0);
}

using Handler = base::Error (*)(const Args&);

Handler lookup(std::string_view word) {
  if (word == "embed") return cmdEmbed;
  if (word == "score") return cmdScore;
  if (word == "serve") return cmdServe;
  return nullptr;
}

}  // namespace

int Run(int argc, char** argv) {
  runDiscoveryIfAsked();
  if (argc < 2) {
    emit(stderr, kUsage);
    return 2;
  }
  const std::string_view word = argv[1];
  if (word == "-h" || word == "help" || word == "--help") {
    emit(stdout, kUsage);
    return 0;
  }
  if (word == "-v" || word == "version" || word == "--version") {
    emit(stdout, std::string(kVersion) + "\n");
    return 0;
  }
  Handler handler = lookup(word);
  if (handler == nullptr) {
    emit(stderr, "unknown command " + base::Quote(word) + "\n\n" + std::string(kUsage));
    return 2;
  }
  base::Error err = handler(Args(argv + 2, argv + argc));
  if (err.ok()) return 0;
  emit(stderr, "tindrel: " + err.text() + "\n");
  return err.Is(assets::ErrAssetsMissing()) ? 3 : 1;
}

}  // namespace cli
