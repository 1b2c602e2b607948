// The two routes the browser page leans on besides the computing ones:
// GET /api/capabilities (what the server can do) and POST /v1/convert (a
// recording as the server decodes it, as a 16 kHz WAV), driven through
// RootHandler::Serve without a socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/server.h"
#include "speaker/wav.h"
#include "support/api_fixture.h"
#include "support/recordings.h"
#include "support/run.h"

namespace api {
namespace {

using api_test::Envelope;
using api_test::Header;
using api_test::MakeRequest;
using api_test::Post;

// Keeps the samples of its last run, so that a test can see what a
// computing route worked on.
class Keeper : public speaker::Embedder {
 public:
  int64_t Dim() const override { return 192; }
  base::Result<std::vector<float>> Embed(int64_t, std::span<const float> samples) override {
    last.assign(samples.begin(), samples.end());
    std::vector<float> v(192, 0.0f);
    v[0] = 1.0f;
    return v;
  }
  std::vector<float> last;
};
using Fixture = api_test::ServerFixture<Keeper>;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Capabilities, SaysWhatTheServerCanDoWithoutAKey) {
  struct Case {
    std::vector<std::string> keys;
    std::optional<double> threshold;
    bool voices;
    std::string want;
  };
  // FFmpeg's libraries are there wherever the tests run (the conversion's
  // own tests need them), and SPEAKER_CONVERT_MAX_SECONDS is unset.
  const Case kCases[] = {
      {{},
       std::nullopt,
       false,
       R"({"auth":false,"convert":true,"convert_max_seconds":14400,"dim":192,"max_body_bytes":67108864,)"
       R"("model":"test-model","version":"0.1.0","voices":false})"
       "\n"},
      {{"k"},
       0.8125,
       true,
       R"({"auth":true,"convert":true,"convert_max_seconds":14400,"dim":192,"max_body_bytes":67108864,)"
       R"("model":"test-model","threshold":0.8125,"version":"0.1.0","voices":true})"
       "\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    Fixture f(c.keys);
    f.server.CalibratedThreshold = c.threshold;
    f.server.KeepsVoices = c.voices;
    const Response r = f.serve(MakeRequest("GET", "/api/capabilities"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Header(r, "Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.want);
    const Response head = f.serve(MakeRequest("HEAD", "/api/capabilities"));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(f.serve(MakeRequest("POST", "/api/capabilities")).status, 405);
  }
  // The health route's answer is what it was.
  Fixture f;
  f.server.CalibratedThreshold = 0.5;
  EXPECT_EQ(f.serve(MakeRequest("GET", "/api/health")).body,
            R"({"auth":false,"dim":192,"model":"test-model","status":"ok","version":"0.1.0"})"
            "\n");
  // Logged like any request but a health probe.
  f.serve(MakeRequest("GET", "/api/capabilities"));
  ASSERT_FALSE(f.lines.empty());
  EXPECT_THAT(f.lines.back(), ::testing::HasSubstr("method=GET path=/api/capabilities status=200"));
}

class ConvertToWav : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new testing_support::TempDir(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Make(std::string_view name) {
    for (const testing_support::RecordingFormat& f : testing_support::RecordingFormats()) {
      if (f.name == name) return readAll(testing_support::MakeRecording(Source(), f, dir_->path()));
    }
    ADD_FAILURE() << "no format " << name;
    return "";
  }
  static std::string Source() { return testing_support::Fixture("male_1.wav"); }
  static testing_support::TempDir* dir_;
};
testing_support::TempDir* ConvertToWav::dir_ = nullptr;

std::vector<float> samplesOf(const std::string& wav) {
  const auto* p = reinterpret_cast<const uint8_t*>(wav.data());
  base::Result<std::vector<float>> r = speaker::ReadWAV(std::span<const uint8_t>(p, wav.size()));
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : std::vector<float>();
}

// A 16 kHz mono 16-bit WAV comes back byte for byte as the WAV reader
// takes it (a plain 44-byte header); a 16-bit lossless recording at 16 kHz
// gives the very samples; others give the samples the computing routes
// work on, as a WAV the WAV reader accepts.
TEST_F(ConvertToWav, AnswersTheSamplesTheRoutesWorkOn) {
  Fixture f;
  const std::string wav = readAll(Source());
  const std::vector<float> want = samplesOf(wav);
  ASSERT_FALSE(want.empty());

  const Response same = f.serve(Post("/v1/convert?convert=1", wav, "audio/wav"));
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(Header(same, "Content-Type"), "audio/wav");
  EXPECT_EQ(same.body.size(), 44 + 2 * want.size());
  EXPECT_EQ(samplesOf(same.body), want);
  EXPECT_EQ(same.body.substr(0, 4), "RIFF");
  // Without convert=1 the body is taken as /v1/embed takes it: the same WAV.
  EXPECT_EQ(f.serve(Post("/v1/convert", wav, "audio/wav")).body, same.body);
  // Raw samples, as /v1/embed takes them.
  EXPECT_EQ(f.serve(Post("/v1/convert", wav.substr(44), "application/octet-stream")).body, same.body);

  EXPECT_EQ(samplesOf(f.serve(Post("/v1/convert?convert=1", Make("flac_16k"), "audio/flac")).body), want);
  for (const char* name : {"aiff_22k", "mp3_44k_stereo", "caf_alac_32k"}) {
    SCOPED_TRACE(name);
    const Response r = f.serve(Post("/v1/convert?convert=1", Make(name), nullptr));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::vector<float> got = samplesOf(r.body);
    // The samples /v1/embed?convert=1 works on, to the nearest 16-bit step.
    ASSERT_EQ(f.serve(Post("/v1/embed?convert=1", Make(name), nullptr)).status, 200);
    const std::vector<float>& worked_on = f.fake.last;
    ASSERT_EQ(got.size(), worked_on.size());
    float worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - worked_on[i]));
    EXPECT_LE(worst, 0.5f / 32768 + 1e-7f);
    // About the clip's length.
    EXPECT_NEAR(static_cast<double>(got.size()), static_cast<double>(want.size()), 0.06 * 16000);
  }
}

// Refusals are /v1/embed's, in its envelope; the route needs a key in
// hosted mode.
TEST_F(ConvertToWav, RefusesAsEmbedDoes) {
  Fixture f;
  const std::string wav = readAll(Source());
  struct Case {
    Request req;
    int status;
    std::string body;
  };
  Request cut = Post("/v1/convert?convert=1", wav, "audio/wav");
  cut.body_too_large = true;
  const Case kCases[] = {
      {Post("/v1/convert?convert=1", "hello, this is text\n", "text/plain"), 415,
       Envelope("unsupported_media", "unsupported audio format: Content-Type \\\"text/plain\\\"; want audio/wav, "
                                     "audio/mpeg, audio/mp4, audio/ogg, audio/webm, audio/flac or "
                                     "application/octet-stream")},
      {Post("/v1/convert?convert=1", "hello, this is text\n", nullptr), 415,
       Envelope("unsupported_media", "unsupported audio format: not a recording in a known format")},
      {cut, 413, Envelope("too_large", "body over 67108864 bytes")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    const Response r = f.serve(c.req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // No room for the answer: busy, as every computing route.
  const Response busy = f.serveWithRoom(Post("/v1/convert?convert=1", Make("mp3_44k_stereo"), "audio/mpeg"), 1);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(Header(busy, "Retry-After"), "1");

  Fixture hosted({"key"});
  EXPECT_EQ(hosted.serve(Post("/v1/convert?convert=1", wav, "audio/wav")).status, 401);
  Request keyed = Post("/v1/convert?convert=1", wav, "audio/wav");
  keyed.headers.emplace_back("Authorization", "Bearer key");
  EXPECT_EQ(hosted.serve(keyed).status, 200);
}

}  // namespace
}  // namespace api
