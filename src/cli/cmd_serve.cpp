#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/http_handler.h"
#include "api/metered_embedder.h"
#include "api/metrics.h"
#include "api/model_health.h"
#include "api/work_metrics.h"
#include "api/server.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/trim.h"
#include "cli/commands.h"
#include "cli/engine_open.h"
#include "cli/lanes_open.h"
#include "cli/port_file.h"
#include "cli/reorder.h"
#include "cli/signals.h"
#include "cli/speech_open.h"
#include "cli/usage.h"
#include "cli/voices_open.h"
#include "http/listener.h"
#include "speaker/calibration.h"
#include "speaker/lane_embedder.h"
#include "speaker/model_lanes.h"
#include "syslib/sha256.h"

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

// The model instances besides the first, for the other lanes.
base::Result<std::vector<std::unique_ptr<sherpa::Extractor>>> moreExtractors(const std::string& model_path,
                                                                              int64_t threads, int count) {
  std::vector<std::unique_ptr<sherpa::Extractor>> out;
  for (int i = 0; i < count; ++i) {
    base::Result<std::unique_ptr<sherpa::Extractor>> x = sherpa::Extractor::New(model_path, threads);
    if (!x.ok()) return x.error();
    out.push_back(std::move(*x));
  }
  return out;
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
  // The voices the server remembers (README, docs/protocol.md); not in the
  // usage text, which stays as it was.
  std::string* voices_flag = fs.String("voices", "", "where voices are kept: a file path or postgres://...");
  fs.Unlist("voices");
  std::string* threshold_flag = fs.String("voice-threshold", "", "cosine at or above which a voice matches");
  fs.Unlist("voice-threshold");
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

  // One model instance per lane, the --threads split between them.
  base::Result<int> lane_count = ModelLaneCount(*loc.threads);
  if (!lane_count.ok()) return lane_count.error();
  const int lanes = *lane_count;
  const int64_t lane_threads = LaneThreads(*loc.threads, lanes);
  base::Result<OpenEngine> open = openEngine(*loc.model_dir, *loc.runtime_dir, lane_threads);
  if (!open.ok()) return open.error();
  base::Result<std::vector<std::unique_ptr<sherpa::Extractor>>> more =
      moreExtractors(open->locations().model_path, lane_threads, lanes - 1);
  if (!more.ok()) {
    open->Close();
    return more.error();
  }

  // Opened now, so that a damaged store stops the start with its reason
  // rather than serving an empty catalogue.
  std::unique_ptr<VoicesSlot> voices;
  std::string voices_unavailable;
  {
    const bool named = !voices_flag->empty() || std::getenv("SPEAKER_VOICES") != nullptr;
    base::Result<std::unique_ptr<VoicesSlot>> v =
        VoicesSlot::Open(*voices_flag, *threshold_flag, open->locations().model_path, &logger);
    if (!v.ok() && named) {
      open->Close();
      return v.error();
    }
    if (v.ok()) {
      voices = std::move(*v);
      if (named) {
        logger.Info("voices", {{"store", voices->voices()->StoreKind()},
                               {"voices", voices->voices()->catalogue().Total()}});
      }
    } else {
      // The default location cannot be used (no HOME, a damaged file,
      // another server holding it): the service starts and logs as it
      // always did, and the voices routes answer 503 store_unavailable
      // with the reason, never an empty catalogue. A store named by
      // --voices or SPEAKER_VOICES stops the start above instead.
      voices_unavailable = v.error().text();
    }
  }

  // The routes use the model through the lanes: requests take turns a run
  // (a window, a piece of speech detection) at a time, as many runs at once
  // as there are lanes, so that a short request never waits for whole
  // long ones. Each instance counts its model runs.
  auto stats = std::make_unique<api::Metrics>();
  auto work = std::make_unique<api::WorkMetrics>();
  // Whether the model can embed, tried on the first lane's instance before
  // serving and again after its runs fail, for the health route and the
  // metrics.
  api::ModelHealth health(open->engine().E, stats.get());
  if (base::Error err = health.Check(); !err.ok()) logger.Info("model check failed", {{"error", err.text()}});
  std::vector<std::unique_ptr<api::MeteredEmbedder>> metered;
  std::vector<speaker::Embedder*> per_lane;
  metered.push_back(std::make_unique<api::MeteredEmbedder>(&health, stats.get()));
  for (const std::unique_ptr<sherpa::Extractor>& x : *more) {
    metered.push_back(std::make_unique<api::MeteredEmbedder>(x.get(), stats.get()));
  }
  for (const auto& m : metered) per_lane.push_back(m.get());
  speaker::ModelLanes model_lanes(lanes, work.get());
  speaker::LaneEmbedder shared(&model_lanes, per_lane);
  speaker::Engine engine{open->engine().Model, &shared};

  // Opened by the first diarization, after the libraries Load opened. One
  // thread: the model is small and runs once per 32 ms window, where a
  // second thread mostly spins (measured on 300 s: 2.4 s of CPU time for
  // the diarization with one, 3.4 s with two).
  SpeechSlot speech(open->locations().model_dir, 1, &model_lanes, &logger);
  api::Server server;
  server.Engine = &engine;
  server.Speech = [&speech](const base::Context* cancel) { return speech.ForRequest(cancel); };
  server.Work = work.get();
  server.Calibration = open->calibration();
  server.Version = std::string(kVersion);
  server.Keys = keys;
  server.Log = &logger;
  server.Stats = stats.get();
  server.Health = &health;
  // tindrel_build_info names the model file by its digest and the speech
  // detector diarization uses.
  base::Result<std::string> digest = syslib::FileSha256(open->locations().model_path);
  stats->AddInfoLabel("model_sha256", [d = digest.ok() ? *digest : std::string()] { return d; });
  stats->AddInfoLabel("detector", [&speech] { return speech.Detector(); });
  if (voices) {
    server.Voices = voices->voices();
    server.VoiceModelOf = [v = voices.get()] { return v->Model(); };
    server.VoiceStats = voices->metrics();
  }
  // What the page is told: whether voices are kept, and the threshold it
  // starts from (the voices' own, else the model's calibration when known).
  server.KeepsVoices = voices != nullptr;
  server.VoicesUnavailable = voices_unavailable;
  if (voices) {
    base::Result<api::VoiceModel> m = voices->Model();
    if (m.ok()) server.CalibratedThreshold = m->threshold;
  } else if (digest.ok()) {
    const speaker::Calibration c = speaker::CalibrationFor(*digest);
    if (c.measured) server.CalibratedThreshold = c.threshold;
  }

  base::Result<std::unique_ptr<http::HttpServer>> http =
      http::HttpServer::Listen(*local ? "127.0.0.1:0" : *listen, api::NewHttpHandler(server));
  if (!http.ok()) {
    health.Stop();
    open->Close();
    for (const std::unique_ptr<sherpa::Extractor>& x : *more) x->Close();
    return http.error();
  }

  // The voices' catalogue lives in memory beside the requests: it counts
  // against their budget, so a large catalogue leaves less room for bodies.
  if (voices) {
    http::MemoryBudget* budget = &(*http)->Budget();
    voices->voices()->CountMemory([budget](int64_t delta) {
      if (delta > 0) {
        budget->Take(delta);
      } else {
        budget->Give(-delta);
      }
    });
  }

  // Clean-up on every way out from here: the signal subscription, the port
  // file, the engine, in that order; only then may the server's threads
  // (which wait for route work still running) go.
  std::optional<PortFile> port_file;
  const auto cleanup = [&] {
    watch.reset();
    if (port_file) RemovePortFile(*port_file);
    health.Stop();
    open->Close();
    for (const std::unique_ptr<sherpa::Extractor>& x : *more) x->Close();
    // The follower of a shared store may report after the server's end.
    if (voices) voices->voices()->CountMemory(nullptr);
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

  http::HttpServer& srv = **http;
  watch->Start([&srv] { srv.Shutdown(kShutdownDeadline); });
  base::Error err = srv.Serve();
  cleanup();
  return err;
}

}  // namespace cli
