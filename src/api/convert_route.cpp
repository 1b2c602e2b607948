// POST /v1/convert: a recording in, the samples every computing route
// works on out, as a WAV file (16-bit PCM, mono, 16 kHz), for a client that
// cannot decode the recording itself (a browser playing an AIFF file).
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "api/request_audio.h"
#include "api/respond.h"
#include "api/route_meter.h"
#include "api/server.h"
#include "speaker/engine.h"

namespace api {
namespace {

constexpr int64_t kWavHeaderBytes = 44;

void putU16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

void putU32(std::string& out, uint32_t v) {
  putU16(out, v & 0xffff);
  putU16(out, v >> 16);
}

// A sample in [-1, 1) as 16-bit PCM. Samples read from 16-bit audio are
// s / 32768 exactly, so they come back as the very samples they were.
int16_t toPcm16(float x) {
  const long v = std::lround(static_cast<double>(x) * 32768.0);
  return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

}  // namespace

Response convertAudio(const Server& s, const Request& req) {
  if (req.body_too_large) {
    return writeErr(ApiError::kTooLarge, "body over " + std::to_string(kMaxBodyBytes) + " bytes");
  }
  MemoryMeter meter = RouteMeter(req);
  base::Result<std::vector<float>> samples = DecodeRequestAudio(req, meter);
  if (!samples.ok()) return AudioRefusal(samples.error());
  const auto n = static_cast<int64_t>(samples->size());
  const int64_t data_bytes = 2 * n;
  // 4 hours at 16 kHz is 460800000 bytes, far inside a RIFF size; the check
  // keeps a longer limit from writing a wrapped one.
  if (data_bytes + kWavHeaderBytes - 8 > int64_t{0xffffffff}) {
    return writeErr(ApiError::kTooLarge, "recording too long for one WAV file");
  }
  if (!meter.Add(kWavHeaderBytes + data_bytes)) return busy();
  if (s.Stats != nullptr) s.Stats->CountAudio(RouteSlot(req.path), n);

  Response r;
  r.headers.emplace_back("Content-Type", "audio/wav");
  std::string& out = r.body;
  out.reserve(static_cast<size_t>(kWavHeaderBytes + data_bytes));
  const auto rate = static_cast<uint32_t>(speaker::SampleRate);
  out += "RIFF";
  putU32(out, static_cast<uint32_t>(kWavHeaderBytes - 8 + data_bytes));
  out += "WAVEfmt ";
  putU32(out, 16);        // the fmt chunk's size
  putU16(out, 1);         // PCM
  putU16(out, 1);         // one channel
  putU32(out, rate);
  putU32(out, rate * 2);  // bytes per second
  putU16(out, 2);         // bytes per frame
  putU16(out, 16);        // bits per sample
  out += "data";
  putU32(out, static_cast<uint32_t>(data_bytes));
  for (const float x : *samples) putU16(out, static_cast<uint16_t>(toPcm16(x)));
  return r;
}

}  // namespace api
