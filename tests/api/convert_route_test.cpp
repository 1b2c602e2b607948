// POST /v1/embed and /v1/diarize with convert=1: recordings of every
// accepted format, the answers without the opt-in, and the refusals,
// driven through RootHandler::Serve without a socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "api/server.h"
#include "support/api_fixture.h"
#include "support/recordings.h"
#include "support/run.h"

namespace api {
namespace {

using api_test::Envelope;
using api_test::Post;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::RecordingFormat;

// A model of 192 dimensions whose answer depends on every sample: component
// k sums the samples at positions k, k + 192, ... (and one more so that no
// vector is zero). Equal answers mean equal samples, for all practical
// purposes.
class SumEmbedder : public speaker::Embedder {
 public:
  int64_t Dim() const override { return 192; }
  base::Result<std::vector<float>> Embed(int64_t, std::span<const float> samples) override {
    std::vector<double> acc(192, 0.0);
    for (size_t i = 0; i < samples.size(); ++i) acc[i % 192] += samples[i] * (1.0 + double(i % 7));
    std::vector<float> v(192);
    for (size_t k = 0; k < 192; ++k) v[k] = static_cast<float>(acc[k] + 1.0);
    return v;
  }
};
using Fixture = api_test::ServerFixture<SumEmbedder>;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double seconds(const std::string& answer) {
  const size_t at = answer.find("\"seconds\":");
  return at == std::string::npos ? -1 : std::stod(answer.substr(at + 10));
}

class ConvertRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new testing_support::TempDir(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Make(std::string_view name) {
    for (const RecordingFormat& f : testing_support::RecordingFormats()) {
      if (f.name == name) return readAll(testing_support::MakeRecording(Source(), f, dir_->path()));
    }
    ADD_FAILURE() << "no format " << name;
    return "";
  }
  static std::string Source() { return testing_support::Fixture("male_1.wav"); }

  static testing_support::TempDir* dir_;
};
testing_support::TempDir* ConvertRoute::dir_ = nullptr;

// Every format, under its media type, gives a 192-d embedding of the clip's
// length; 16 kHz mono FLAC gives the WAV's very answer.
TEST_F(ConvertRoute, EveryFormat) {
  Fixture f;
  const std::string wav = readAll(Source());
  const Response plain = f.serve(Post("/v1/embed", wav, "audio/wav"));
  ASSERT_EQ(plain.status, 200) << plain.body;
  const double want_seconds = seconds(plain.body);
  for (const RecordingFormat& format : testing_support::RecordingFormats()) {
    SCOPED_TRACE(format.name);
    const std::string body = readAll(testing_support::MakeRecording(Source(), format, dir_->path()));
    ASSERT_FALSE(body.empty());
    const char* type = *format.media_type ? format.media_type : nullptr;
    const Response r = f.serve(Post("/v1/embed?convert=1", body, type));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_THAT(r.body, StartsWith(R"({"dim":192,"embedding":[)"));
    EXPECT_NEAR(seconds(r.body), want_seconds, 0.03);
    if (std::string_view(format.name) == "flac_16k") {
      EXPECT_EQ(r.body, plain.body);
    }
  }
  // The WAV itself, converted or not, and sniffed from an octet-stream body.
  EXPECT_EQ(f.serve(Post("/v1/embed?convert=1", wav, "audio/wav")).body, plain.body);
  EXPECT_EQ(f.serve(Post("/v1/embed?convert=1", wav, nullptr)).body, plain.body);
  EXPECT_EQ(f.serve(Post("/v1/embed?convert=1", wav, "application/octet-stream")).body, plain.body);
  // An MP3 posted as octet-stream is recognised; raw samples stay raw.
  const Response mp3 = f.serve(Post("/v1/embed?convert=1", Make("mp3_44k_stereo"), "application/octet-stream"));
  EXPECT_EQ(mp3.status, 200) << mp3.body;
  const std::string raw = wav.substr(44);
  EXPECT_EQ(f.serve(Post("/v1/embed?convert=1", raw, "application/octet-stream")).body,
            f.serve(Post("/v1/embed", raw, "application/octet-stream")).body);
  // Diarization takes the same step.
  const Response d = f.serve(Post("/v1/diarize?convert=1", Make("opus_webm_48k"), "audio/webm"));
  EXPECT_EQ(d.status, 200) << d.body;
}

// Without convert=1 (or with any other value) every answer is today's.
TEST_F(ConvertRoute, WithoutTheOptInNothingChanges) {
  Fixture f;
  const std::string wav44 = Make("wav_44k_stereo");
  const std::string mp3 = Make("mp3_44k_stereo");
  const std::string wav_refusal = Envelope(
      "unsupported_media", "unsupported audio format: want 16-bit PCM mono 16000 Hz, got format 1, 16-bit, 2 ch, "
                           "44100 Hz");
  struct Case {
    const char* target;
    const std::string& body;
    const char* type;
    std::string want;
  };
  const Case kCases[] = {
      {"/v1/embed", wav44, "audio/wav", wav_refusal},
      {"/v1/embed?convert=0", wav44, "audio/wav", wav_refusal},
      {"/v1/embed?convert=yes", wav44, nullptr, wav_refusal},
      {"/v1/diarize", wav44, "audio/wav", wav_refusal},
      {"/v1/embed", mp3, "audio/mpeg",
       Envelope("unsupported_media",
                R"(unsupported audio format: Content-Type \"audio/mpeg\"; want audio/wav or application/octet-stream)")},
      {"/v1/embed", mp3, nullptr,
       Envelope("unsupported_media",
                "unsupported audio format: set Content-Type to audio/wav or application/octet-stream (raw s16le "
                "mono 16 kHz)")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.target) + " " + (c.type ? c.type : "(no type)"));
    const Response r = f.serve(Post(c.target, c.body, c.type));
    EXPECT_EQ(r.status, 415);
    EXPECT_EQ(r.body, c.want);
  }
  // An MP3 read as raw samples, as it always was.
  const Response raw = f.serve(Post("/v1/embed", mp3, "application/octet-stream"));
  EXPECT_EQ(raw.status, 200);
  EXPECT_NEAR(seconds(raw.body), static_cast<double>(mp3.size() / 2) / 16000, 1e-9);
}

void setFlacTotal(std::string& flac, uint64_t total) {
  ASSERT_EQ(flac.compare(0, 4, "fLaC"), 0);
  uint64_t field = 0;
  for (int i = 0; i < 8; ++i) field = field << 8 | static_cast<uint8_t>(flac[18 + i]);
  field = (field & ~((uint64_t{1} << 36) - 1)) | total;
  for (int i = 7; i >= 0; --i, field >>= 8) flac[18 + i] = static_cast<char>(field & 0xFF);
}

// A WAV header of `rate` Hz in `channels` channels and 100 frames of
// 16-bit silence: the conversion's bounds judge it by its header.
std::string wavOf(uint32_t rate, uint16_t channels) {
  std::string b = "RIFF";
  const auto le = [&b](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
  };
  const uint32_t data = 100u * channels * 2;
  le(36 + data, 4);
  b += "WAVEfmt ";
  le(16, 4);
  le(1, 2);
  le(channels, 2);
  le(rate, 4);
  le(rate * channels * 2, 4);
  le(channels * 2u, 2);
  le(16, 2);
  b += "data";
  le(data, 4);
  return b + std::string(data, '\0');
}

TEST_F(ConvertRoute, Refusals) {
  Fixture f;
  const std::string flac = Make("flac_16k");
  std::string bomb = flac;
  setFlacTotal(bomb, uint64_t{6} * 3600 * 16000);
  const std::string avi_path = dir_->path() + "/tone.avi";
  ASSERT_EQ(testing_support::Ffmpeg("-f lavfi -i sine=d=1 -c:a pcm_s16le '" + avi_path + "'"), 0);
  struct Case {
    const char* name;
    std::string body;
    const char* type;
    int status;
    std::string want;  // a prefix of the answer
  };
  const std::string m4a = Make("aac_m4a_44k_stereo");
  const Case kCases[] = {
      {"playlist", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nhttp://127.0.0.1:9/a.ts\n#EXT-X-ENDLIST\n",
       "audio/mpeg", 415, R"({"error":{"code":"unsupported_media","message":"unsupported audio format: )"},
      {"concat script", "ffconcat version 1.0\nfile /etc/passwd\n", nullptr, 415,
       Envelope("unsupported_media", "unsupported audio format: container \\\"concat\\\" is not accepted (want WAV, "
                                     "FLAC, MP3, Ogg, WebM/Matroska, MP4/M4A, AIFF or CAF)")},
      {"unknown container", readAll(avi_path), "audio/wav", 415,
       Envelope("unsupported_media", "unsupported audio format: container \\\"avi\\\" is not accepted (want WAV, "
                                     "FLAC, MP3, Ogg, WebM/Matroska, MP4/M4A, AIFF or CAF)")},
      {"bomb", bomb, "audio/flac", 413, Envelope("too_large", "recording too long: over 14400 s")},
      {"cut-off m4a", m4a.substr(0, m4a.size() / 2), "audio/mp4", 415,
       R"({"error":{"code":"unsupported_media","message":"unsupported audio format: corrupt mov,mp4,m4a,3gp,3g2,mj2 stream: )"},
      {"cut-off flac", flac.substr(0, flac.size() / 2), "audio/flac", 415,
       R"({"error":{"code":"unsupported_media","message":"unsupported audio format: corrupt flac stream: )"},
      {"384 kHz in 8 channels", wavOf(384000, 8), "audio/wav", 413,
       Envelope("too_large", "recording too costly to decode: 384000 Hz x 8 channels, over 768000 samples per "
                             "second across channels")},
      {"1 MHz", wavOf(1000000, 1), "audio/wav", 415,
       Envelope("unsupported_media", "unsupported audio format: sample rate 1000000 Hz; at most 384000")},
      {"other media type", flac, "text/plain", 415,
       Envelope("unsupported_media", R"(unsupported audio format: Content-Type \"text/plain\"; want audio/wav, )"
                                     "audio/mpeg, audio/mp4, audio/ogg, audio/webm, audio/flac or "
                                     "application/octet-stream")},
  };
  for (const char* route : {"/v1/embed?convert=1", "/v1/diarize?convert=1"}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(route) + " " + c.name);
      const Response r = f.serve(Post(route, c.body, c.type));
      EXPECT_EQ(r.status, c.status);
      EXPECT_THAT(r.body, StartsWith(c.want));
    }
  }
}

// What the conversion decodes asks the memory budget for room; without it
// the answer is 503 busy, and a body that fits in its own share asks
// nothing.
TEST_F(ConvertRoute, DecodedSamplesCountAgainstTheBudget) {
  Fixture f;
  const std::string mp3 = Make("mp3_44k_stereo");
  int64_t most = 0;
  const Response ok = f.serveMeasured(Post("/v1/embed?convert=1", mp3, "audio/mpeg"), most);
  EXPECT_EQ(ok.status, 200);
  EXPECT_GT(most, 3 * static_cast<int64_t>(mp3.size()));

  const Response r = f.serveWithRoom(Post("/v1/embed?convert=1", mp3, "audio/mpeg"), 0);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, Envelope("busy", "server busy: too much request data held at once; retry later"));
}

// A media type is echoed in a refusal as far as a message shows outside
// text: a 1 MB one gives an answer of a few hundred bytes, with and without
// convert=1.
TEST_F(ConvertRoute, EchoedMediaTypeIsCut) {
  Fixture f;
  const std::string type = "audio/" + std::string(1 << 20, 'x');
  for (const char* route : {"/v1/embed?convert=1", "/v1/embed", "/v1/diarize?convert=1"}) {
    SCOPED_TRACE(route);
    const Response r = f.serve(Post(route, "RIFF", type.c_str()));
    EXPECT_EQ(r.status, 415);
    EXPECT_LT(r.body.size(), 1024u);
    EXPECT_THAT(r.body, HasSubstr("... (1048582 bytes)"));
  }
}

// Every conversion is counted by outcome and timed, on the metrics route.
TEST_F(ConvertRoute, ConversionsAreCounted) {
  Fixture f;
  const auto metrics = [&f] { return f.serve(api_test::MakeRequest("GET", "/metrics")).body; };
  const auto count = [](const std::string& text, const std::string& series) {
    const size_t at = text.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + series.size() + 2));
  };
  const std::string before = metrics();
  EXPECT_THAT(before, HasSubstr("# TYPE tindrel_conversions_total counter\n"));
  EXPECT_THAT(before, HasSubstr("# TYPE tindrel_conversion_seconds histogram\n"));
  for (const char* outcome : {"ok", "unsupported", "too_large", "busy", "canceled", "failed"}) {
    EXPECT_GE(count(before, std::string("tindrel_conversions_total{outcome=\"") + outcome + "\"}"), 0) << outcome;
  }
  EXPECT_EQ(f.serve(Post("/v1/embed?convert=1", Make("flac_16k"), "audio/flac")).status, 200);
  EXPECT_EQ(f.serve(Post("/v1/embed?convert=1", wavOf(384000, 8), "audio/wav")).status, 413);
  EXPECT_EQ(f.serve(Post("/v1/embed?convert=1", "not audio", "audio/mpeg")).status, 415);
  // Raw samples are not converted, and not counted.
  EXPECT_EQ(f.serve(Post("/v1/embed?convert=1", std::string(32000, '\0'), "audio/l16")).status, 200);
  const std::string after = metrics();
  const auto grew = [&](const std::string& series) { return count(after, series) - count(before, series); };
  EXPECT_EQ(grew("tindrel_conversions_total{outcome=\"ok\"}"), 1);
  EXPECT_EQ(grew("tindrel_conversions_total{outcome=\"too_large\"}"), 1);
  EXPECT_EQ(grew("tindrel_conversions_total{outcome=\"unsupported\"}"), 1);
  EXPECT_EQ(grew("tindrel_conversion_seconds_count"), 3);
  EXPECT_EQ(grew("tindrel_conversion_seconds_bucket{le=\"+Inf\"}"), 3);
}

}  // namespace
}  // namespace api
