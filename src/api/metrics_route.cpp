// GET /metrics: the server's counters, its build and its process in the
// Prometheus text format, version 0.0.4.
#include <string>

#include "api/conversion_metrics.h"
#include "api/metrics.h"
#include "api/process_metrics.h"
#include "api/server.h"
#include "api/voice_metrics.h"
#include "api/work_metrics.h"

namespace api {

Response metrics(const Server& s, const Request&) {
  // A server without counters (tests) shows them all at zero.
  static Metrics* const kNone = new Metrics();
  Response r;
  r.headers.emplace_back("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  std::string& out = r.body;
  out.reserve(64 << 10);
  const Metrics& stats = s.Stats != nullptr ? *s.Stats : *kNone;
  stats.Write(out, RoutePaths(), AudioRoutes(), ExpectedSeries());
  static WorkMetrics* const kNoWork = new WorkMetrics();
  (s.Work != nullptr ? *s.Work : *kNoWork).Write(out, RoutePaths(), AudioRoutes());
  out += "# HELP tindrel_build_info The program's version, the model it serves and how; always 1.\n"
         "# TYPE tindrel_build_info gauge\n"
         "tindrel_build_info{version=";
  AppendLabelValue(out, s.Version);
  out += ",model=";
  AppendLabelValue(out, s.Engine != nullptr ? s.Engine->Model : "");
  stats.WriteInfoLabels(out);
  out += "} 1\n";
  WriteProcessMetrics(out);
  WriteConversionMetrics(out);
  if (s.VoiceStats != nullptr) s.VoiceStats->Write(out, s.Voices);
  return r;
}

}  // namespace api
