#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/listener.h"
#include "api/metered_embedder.h"
#include "api/metrics.h"
#include "api/server.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/trim.h"
#include "cli/commands.h"
#include "cli/engine_open.h"
#include "cli/port_file.h"
#include "cli/reorder.h"
#include "cli/signals.h"
#include "cli/speech_open.h"
#include "cli/usage.h"
#include "speaker/fair_embedder.h"

namespace cli {
namespace {

constexpr auto kShutdownDeadline = std::chrono::seconds(5);

// SPEAKER_API_KEYS split at commas, each piece trimmed of white space
// (Unicode's included, as everywhere else), empty pieces dropped; repeated
// keys stay.
std::vector<std::string> parseKeys(const char* env) {
  std::vector<std::string> keys;
  if (env == nullptr) return keys;
  std::string_view rest(env);
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view piece = base::TrimSpace(rest.substr(0, comma));
    if (!piece.empty()) keys.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return keys;
}

}  // namespace

base::Error cmdServe(const Args& args) {
  base::FlagSet fs("serve");
  LocFlags loc = locFlags(fs);
  bool* local = fs.Bool("local", false, "listen on 127.0.0.1 on a free port, write it to the port file, no auth");
  std::string* listen = fs.String("listen", "", "address to listen on (hosted mode; SPEAKER_API_KEYS required)");
  std::string* port_file_flag = fs.String(
      "port-file", "",
      "override the port file path in --local mode (default: $SPEAKER_PORT_FILE or the platform location)");
  if (base::Error err = fs.Parse(reorder(args)); !err.ok()) return err;
  if (*local == !listen->empty()) return base::Error::New("serve: exactly one of --local or --listen");

  std::vector<std::string> keys;
  if (!*local) {
    keys = parseKeys(std::getenv("SPEAKER_API_KEYS"));
    if (keys.empty()) {
      return base::Error::New(
          "serve: hosted mode needs SPEAKER_API_KEYS (comma-separated bearer keys); use --local for an "
          "unauthenticated loopback server");
    }
  }

  // From here the two signals no longer end the process; the engine's
  // native threads and the server's threads, all started later, inherit
  // that. The watch's destructor ends the subscription.
  auto watch = std::make_unique<SignalWatch>();
  base::Logger logger(stderr);

  base::Result<OpenEngine> open = openEngine(*loc.model_dir, *loc.runtime_dir, *loc.threads);
  if (!open.ok()) return open.error();

  // The routes use the engine through a meter that counts its model runs,
  // and take turns on it a run (a window) at a time, so that a short
  // request never waits for whole long ones.
  auto stats = std::make_unique<api::Metrics>();
  api::MeteredEmbedder metered(open->engine().E, stats.get());
  speaker::FairEmbedder fair(&metered);
  speaker::Engine engine{open->engine().Model, &fair};

  // Opened by the first diarization, after the libraries Load opened. One
  // thread: the model is small and runs once per 32 ms window, where a
  // second thread mostly spins (measured on 300 s: 2.4 s of CPU time for
  // the diarization with one, 3.4 s with two).
  SpeechSlot speech(open->locations().model_dir, 1, &logger);
  api::Server server;
  server.Engine = &engine;
  server.Speech = [&speech] { return speech.Get(); };
  server.Calibration = open->calibration();
  server.Version = std::string(kVersion);
  server.Keys = keys;
  server.Log = &logger;
  server.Stats = stats.get();

  base::Result<std::unique_ptr<api::HttpServer>> http =
      api::HttpServer::Listen(*local ? "127.0.0.1:0" : *listen, server.Handler());
  if (!http.ok()) {
    open->Close();
    return http.error();
  }

  // Clean-up on every way out from here: the signal subscription, the port
  // file, the engine, in that order; only then may the server's threads
  // (which wait for route work still running) go.
  std::optional<PortFile> port_file;
  const auto cleanup = [&] {
    watch.reset();
    if (port_file) RemovePortFile(*port_file);
    open->Close();
    http->reset();
  };

  if (*local) {
    base::Result<std::string> path = portFilePath(*port_file_flag);
    if (!path.ok()) {
      cleanup();
      return path.error();
    }
    base::Result<PortFile> written = WritePortFile(*path, (*http)->Port(), portFileIsDefault(*port_file_flag));
    if (!written.ok()) {
      cleanup();
      return written.error();
    }
    port_file = std::move(*written);
    logger.Info("listening", {{"addr", (*http)->Address()},
                              {"port_file", port_file->path},
                              {"model", open->locations().model_path},
                              {"auth", false}});
  } else {
    logger.Info("listening", {{"addr", (*http)->Address()},
                              {"model", open->locations().model_path},
                              {"auth", true},
                              {"keys", static_cast<int64_t>(keys.size())}});
  }

  api::HttpServer& srv = **http;
  watch->Start([&srv] { srv.Shutdown(kShutdownDeadline); });
  base::Error err = srv.Serve();
  cleanup();
  return err;
}

}  // namespace cli
