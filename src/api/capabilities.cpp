// GET /api/capabilities: what this server can do, for a client to choose
// how to send its work (the browser page asks for nothing else at start).
#include <cstdint>

#include "api/respond.h"
#include "api/server.h"
#include "base/json_write.h"
#include "media/convert.h"
#include "syslib/ffmpeg.h"

namespace api {
namespace {

// Whether requests with convert=1 can be converted: the FFmpeg libraries
// load (once per process, as the first conversion would load them) and the
// length limit is readable. Decided once; neither changes while serving.
struct Conversion {
  bool available = false;
  int64_t max_seconds = 0;
};

Conversion conversion() {
  static const Conversion kConversion = [] {
    Conversion c;
    const base::Result<int64_t> max_seconds = media::MaxSecondsFromEnv();
    if (max_seconds.ok() && syslib::Ffmpeg().ok()) {
      c.available = true;
      c.max_seconds = *max_seconds;
    }
    return c;
  }();
  return kConversion;
}

}  // namespace

Response capabilities(const Server& s, const Request&) {
  const Conversion c = conversion();
  base::JsonWriter w;
  w.BeginObject();
  w.Key("auth");
  w.Bool(!s.Keys.empty());
  w.Key("convert");
  w.Bool(c.available);
  if (c.available) {
    w.Key("convert_max_seconds");
    w.Int(c.max_seconds);
  }
  w.Key("dim");
  w.Int(s.Engine->Dim());
  w.Key("max_body_bytes");
  w.Int(kMaxBodyBytes);
  w.Key("model");
  w.String(s.Engine->Model);
  if (s.CalibratedThreshold) {
    w.Key("threshold");
    w.Float64(*s.CalibratedThreshold);
  }
  w.Key("version");
  w.String(s.Version);
  w.Key("voices");
  w.Bool(s.KeepsVoices);
  w.EndObject();
  return writeJSON(200, w);
}

}  // namespace api
