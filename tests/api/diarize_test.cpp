// POST /v1/diarize through RootHandler::Serve, with a model that hears only
// pitch: its contract (parameters, bodies, both answer forms, silence, a
// clip shorter than a window) and the route-table rules it shares.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "api/server.h"
#include "support/api_fixture.h"
#include "speaker/scoring.h"

namespace api {
namespace {

using api_test::Envelope;

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The three pitches the tests use as voices: voice j is a tone of kTones[j], and component j of
// PitchEmbedder's vector counts the frames heard nearest kTones[j].
constexpr double kTones[] = {200, 700, 1500};

// A model of three dimensions that hears pitch only: component j is the
// share of the clip's 10 ms frames whose zero-crossing frequency lies
// nearest kTones[j]. A window over two tones is a mix of the two, as a
// window over two voices is.
class PitchEmbedder : public speaker::Embedder {
 public:
  int64_t Dim() const override { return 3; }
  // Increments calls on every run, so a test can show that a refusal or a silent clip never
  // reaches the model.
  base::Result<std::vector<float>> Embed(int64_t, std::span<const float> samples) override {
    ++calls;
    // Every component starts at 1e-3, so no vector is all zero, even for a clip too short to hold
    // one whole frame.
    std::vector<float> v(3, 1e-3f);
    // Frames are 160 samples (10 ms at 16 kHz); a trailing part frame is ignored.
    for (size_t at = 0; at + 160 <= samples.size(); at += 160) {
      size_t crossings = 0;
      // Counts sign changes between neighbouring samples; an all-zero frame has none and so counts
      // toward kTones[0].
      for (size_t i = at + 1; i < at + 160; ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
      // A sine crosses zero twice a cycle, so crossings in 10 ms times 50 gives hertz: a 200 Hz
      // tone has 2 cycles, 4 crossings, 4 * 50 = 200.
      const double freq = static_cast<double>(crossings) * 50;
      size_t best = 0;
      // A tie keeps the lower index, since only a strictly nearer tone replaces best.
      for (size_t j = 1; j < 3; ++j) {
        if (std::abs(freq - kTones[j]) < std::abs(freq - kTones[best])) best = j;
      }
      // Adds one per frame, so the vector holds frame counts plus 1e-3, not shares divided by the
      // frame count.
      v[best] += 1;
    }
    return v;
  }
  int calls = 0;
};

// Raw s16le: a tone of kTones[tone] (or silence for -1) for `seconds`, of
// peak `amp`.
std::string tone(int tone, double seconds, double amp = 0.3) {
  // Sample count truncates: 0.4 s gives 6400 samples, 2.4 s of a conversation-style mix adds up
  // exactly.
  const auto n = static_cast<size_t>(seconds * 16000);
  // Zero-filled two bytes per sample, so tone -1 leaves silence of the full length.
  std::string out(n * 2, '\0');
  // The tone >= 0 test in the loop condition skips filling entirely for silence.
  for (size_t i = 0; tone >= 0 && i < n; ++i) {
    const double x = amp * std::sin(2 * std::numbers::pi * kTones[tone] * static_cast<double>(i) / 16000);
    // Scales to 16-bit by 32767 and rounds: amp 0.3 peaks near 9830.
    const auto v = static_cast<int16_t>(std::lround(x * 32767));
    // Copies the int16 in the host's byte order, which is s16le on a little-endian host.
    std::memcpy(&out[2 * i], &v, 2);
  }
  return out;
}

// Three voices taking turns, 0.5 s of silence between turns.
struct Turn {
  int voice;
  double seconds;
};
// Speech totals 21 s, and each turn is followed by 0.5 s of silence, so the clip is 24 s, as the
// answer's "seconds":24 expects; each voice speaks 7 s in all.
constexpr Turn kConversation[] = {{0, 4}, {1, 3}, {2, 4}, {0, 3}, {1, 4}, {2, 3}};

std::string conversation(double amp = 0.3) {
  std::string out;
  // The last turn also gets its trailing silence, so the clip ends in 0.5 s of silence.
  for (const Turn& t : kConversation) out += tone(t.voice, t.seconds, amp) + tone(-1, 0.5);
  return out;
}

// Defaults to audio/pcm, so bodies are sent as raw samples unless a case says otherwise.
Request post(std::string_view target, std::string body, const char* content_type = "audio/pcm") {
  return api_test::Post(target, std::move(body), content_type);
}

using Fixture = api_test::ServerFixture<PitchEmbedder>;

struct Seg {
  double start, end;
  std::string speaker;
};

// The number after `key` (e.g. "\"end\":") at or after `from`.
double numberAfter(const std::string& json, const std::string& key, size_t from) {
  // std::stod stops at the first character that is not part of the number, such as the comma after
  // it.
  return std::stod(json.substr(json.find(key, from) + key.size()));
}

// The segments of a JSON answer, in order.
std::vector<Seg> segments(const std::string& json) {
  std::vector<Seg> out;
  // Only the text between "segments":[ and the first ']' after it is scanned, so the speakers'
  // list is never read as segments.
  const size_t list = json.find("\"segments\":[");
  const size_t end = json.find(']', list);
  // Each segment object begins with {"end": because its keys come in alphabetical order: end,
  // speaker, start.
  for (size_t at = json.find("{\"end\":", list); at < end; at = json.find("{\"end\":", at + 1)) {
    // 11 is the length of "speaker":" so sp points at the label's first character.
    const size_t sp = json.find("\"speaker\":\"", at) + 11;
    out.push_back({numberAfter(json, "\"start\":", at), numberAfter(json, "\"end\":", at),
                   json.substr(sp, json.find('"', sp) - sp)});
  }
  return out;
}

// The embedding and seconds of speaker `label` in a JSON answer.
bool speakerOf(const std::string& json, const std::string& label, std::vector<float>& vec, double& seconds) {
  // The tail ,"speaker":"S1"} matches only a speakers' entry; a segment's label is followed by
  // ,"start" instead of a closing brace.
  const size_t tail = json.find(R"(,"speaker":")" + label + "\"}");
  if (tail == std::string::npos) return false;
  // Searching backwards from the tail finds that entry's opening, since its keys run embedding,
  // seconds, speaker.
  const size_t open = json.rfind("{\"embedding\":[", tail);
  if (open == std::string::npos) return false;
  seconds = numberAfter(json, "\"seconds\":", open);
  vec.clear();
  // 14 is the length of {"embedding":[ so p starts at the first number.
  const char* p = json.c_str() + open + 14;
  while (*p != ']') {
    char* next = nullptr;
    vec.push_back(std::strtof(p, &next));
    // Steps past each comma; the loop ends at the ']' closing the array.
    p = *next == ',' ? next + 1 : next;
  }
  return true;
}

TEST(Diarize, RefusesBadParametersAndBodies) {
  const std::string ok_body = tone(0, 2);
  struct Case {
    const char* name;
    const char* target;
    const char* content_type;
    std::string body;
    int status;
    std::string want;
  };
  const std::string speakers_range = "must be a whole number from 1 to 32";
  const std::string bad_length = Envelope("bad_window", "window must be a number of seconds from 0.5 to 30");
  const std::string bad_hop = Envelope("bad_window", "hop must be a number of seconds from 0.01 to the window");
  const std::string bad_min_rms = Envelope("bad_window", "min_rms must be a number from 0 to 1");
  const std::string bad_speakers = Envelope("bad_request", "speakers " + speakers_range);
  const Case kCases[] = {
      {"window not a number", "/v1/diarize?window=abc", "audio/pcm", ok_body, 400, bad_length},
      {"window under half a second", "/v1/diarize?window=0.4", "audio/pcm", ok_body, 400, bad_length},
      {"window too long", "/v1/diarize?window=31", "audio/pcm", ok_body, 400, bad_length},
      {"infinite window", "/v1/diarize?window=inf", "audio/pcm", ok_body, 400, bad_length},
      {"hop 0", "/v1/diarize?hop=0", "audio/pcm", ok_body, 400, bad_hop},
      {"hop past the window", "/v1/diarize?window=1&hop=1.5", "audio/pcm", ok_body, 400, bad_hop},
      {"nan hop", "/v1/diarize?hop=nan", "audio/pcm", ok_body, 400, bad_hop},
      {"negative min_rms", "/v1/diarize?min_rms=-0.1", "audio/pcm", ok_body, 400, bad_min_rms},
      {"min_rms text", "/v1/diarize?min_rms=loud", "audio/pcm", ok_body, 400, bad_min_rms},
      {"speakers 0", "/v1/diarize?speakers=0", "audio/pcm", ok_body, 400, bad_speakers},
      {"speakers fraction", "/v1/diarize?speakers=2.5", "audio/pcm", ok_body, 400, bad_speakers},
      {"speakers signed", "/v1/diarize?speakers=+2", "audio/pcm", ok_body, 400, bad_speakers},
      {"speakers 33", "/v1/diarize?speakers=33", "audio/pcm", ok_body, 400, bad_speakers},
      {"max_speakers 0", "/v1/diarize?max_speakers=0", "audio/pcm", ok_body, 400,
       Envelope("bad_request", "max_speakers " + speakers_range)},
      {"max_speakers huge", "/v1/diarize?max_speakers=99999999999", "audio/pcm", ok_body, 400,
       Envelope("bad_request", "max_speakers " + speakers_range)},
      {"min_speakers 0", "/v1/diarize?min_speakers=0", "audio/pcm", ok_body, 400,
       Envelope("bad_request", "min_speakers " + speakers_range)},
      {"min_speakers 33", "/v1/diarize?min_speakers=33", "audio/pcm", ok_body, 400,
       Envelope("bad_request", "min_speakers " + speakers_range)},
      {"min_speakers above max_speakers", "/v1/diarize?min_speakers=4&max_speakers=3", "audio/pcm", ok_body, 400,
       Envelope("bad_request", "min_speakers must not be above max_speakers")},
      {"format xml", "/v1/diarize?format=xml", "audio/pcm", ok_body, 400,
       Envelope("bad_request", "format must be json or rttm")},
      {"text body", "/v1/diarize", "text/plain", ok_body, 415,
       Envelope("unsupported_media",
                R"(unsupported audio format: Content-Type \"text/plain\"; want audio/wav or application/octet-stream)")},
      {"raw without type", "/v1/diarize", nullptr, ok_body, 415,
       Envelope("unsupported_media",
                "unsupported audio format: set Content-Type to audio/wav or application/octet-stream (raw s16le "
                "mono 16 kHz)")},
      {"one byte", "/v1/diarize", "application/octet-stream", "x", 415,
       Envelope("unsupported_media", "unsupported audio format: empty body")},
      {"truncated wav", "/v1/diarize", "audio/wav", "RIFF\x10", 415, "{\"error\":{\"code\":\"unsupported_media\"*"},
      // 10 s in 0.05 s hops: 200 windows, past ten a second and ten more.
      {"too many windows", "/v1/diarize?hop=0.05", "audio/pcm", tone(0, 10), 400,
       Envelope("bad_window", "hop too small: 200 windows, at most 110 per request")},
      // A minute in 30 s windows every 0.1 s: 596 windows, within the count,
      // but they would hand the model over 13000 s of audio.
      {"windows covering the clip 200 times over", "/v1/diarize?window=30&hop=0.1", "audio/pcm", tone(0, 60), 400,
       Envelope("bad_window", "windows cover 13514 s of audio in all, at most 1210 s for this clip "
                              "(20 times its length, plus 10 s)")},
  };
  Fixture f;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Response r = f.serve(post(c.target, c.body, c.content_type));
    EXPECT_EQ(r.status, c.status);
    // A wanted answer ending in '*' is a prefix to match; the truncated WAV case checks only its
    // error code.
    if (!c.want.empty() && c.want.back() == '*') {
      EXPECT_THAT(r.body, StartsWith(c.want.substr(0, c.want.size() - 1)));
    } else {
      EXPECT_EQ(r.body, c.want);
    }
  }
  EXPECT_EQ(f.fake.calls, 0);  // every refusal comes before the model

  // body_too_large marks a body cut off at the size limit: the answer is 413 naming 67108864 bytes
  // (64 MiB), whatever body is present.
  Request cut = post("/v1/diarize", ok_body);
  cut.body_too_large = true;
  const Response r = f.serve(cut);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, Envelope("too_large", "body over 67108864 bytes"));
}

TEST(Diarize, FindsTheTurnsOfThreeVoices) {
  Fixture f;
  const Response r = f.serve(post("/v1/diarize", conversation()));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.at(0).second, "application/json");
  EXPECT_THAT(r.body, StartsWith(R"({"dim":3,"model":"test-model","seconds":24,"segments":[)"));
  const std::vector<Seg> got = segments(r.body);
  // One segment per turn: the silence between turns splits them, and no segment covers it.
  ASSERT_EQ(got.size(), std::size(kConversation)) << r.body;
  double at = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const Turn& t = kConversation[i];
    // Silence is left out: each segment is one turn, to a 50 ms frame.
    EXPECT_NEAR(got[i].start, at, 0.051);
    EXPECT_NEAR(got[i].end, at + t.seconds, 0.051);
    EXPECT_EQ(got[i].speaker, "S" + std::to_string(t.voice + 1));
    // The next turn begins after this one and its 0.5 s gap: 0, 4.5, 8, 12.5, and so on.
    at += t.seconds + 0.5;
  }
  // Each speaker: its total and its mean vector, unit length, nearest its tone.
  for (int v = 0; v < 3; ++v) {
    SCOPED_TRACE(v);
    const std::string label = "S" + std::to_string(v + 1);
    std::vector<float> vec;
    double seconds = 0;
    ASSERT_TRUE(speakerOf(r.body, label, vec, seconds)) << r.body;
    EXPECT_DOUBLE_EQ(seconds, 7.0);
    ASSERT_EQ(vec.size(), 3u);
    EXPECT_NEAR(vec[0] * vec[0] + vec[1] * vec[1] + vec[2] * vec[2], 1.0, 1e-5);
    // The largest component must be the voice's own, as PitchEmbedder's component j stands for
    // kTones[j].
    EXPECT_EQ(std::max_element(vec.begin(), vec.end()) - vec.begin(), v);
  }

  // The hints bound the count: the estimate stands within them, and moves
  // to the nearer bound outside them.
  struct Hint {
    const char* query;
    int want;
  };
  // speakers fixes the count and wins over min_speakers; bounds keep the estimate of 3 when it
  // lies inside them and move it to the nearer bound otherwise.
  const Hint kHints[] = {{"?speakers=2", 2},      {"?max_speakers=2", 2},
                         {"?min_speakers=2&max_speakers=4", 3}, {"?min_speakers=3&max_speakers=3", 3},
                         {"?min_speakers=4", 4}, {"?speakers=2&min_speakers=3", 2}};
  for (const Hint& h : kHints) {
    SCOPED_TRACE(h.query);
    const Response got = f.serve(post(std::string("/v1/diarize") + h.query, conversation()));
    ASSERT_EQ(got.status, 200);
    // Seeing label S{want} and not S{want + 1} shows the highest label the answer uses.
    const std::string last = "\"speaker\":\"S" + std::to_string(h.want) + "\"";
    const std::string past = "\"speaker\":\"S" + std::to_string(h.want + 1) + "\"";
    EXPECT_THAT(got.body, HasSubstr(last));
    EXPECT_THAT(got.body, ::testing::Not(HasSubstr(past)));
  }
}

TEST(Diarize, QuietRecordingKeepsItsTurns) {
  // The conversation 40 dB down (peak 0.003, RMS about 0.002: under the
  // old fixed gate of 0.003) answers the same turns as at full level.
  Fixture f;
  const Response loud = f.serve(post("/v1/diarize", conversation()));
  const Response quiet = f.serve(post("/v1/diarize", conversation(0.003)));
  ASSERT_EQ(quiet.status, 200);
  const std::vector<Seg> a = segments(loud.body), b = segments(quiet.body);
  ASSERT_EQ(b.size(), std::size(kConversation)) << quiet.body;
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_NEAR(b[i].start, a[i].start, 0.051);
    EXPECT_NEAR(b[i].end, a[i].end, 0.051);
    EXPECT_EQ(b[i].speaker, a[i].speaker);
  }
  // A fixed level, when asked for, still gates.
  const Response gated = f.serve(post("/v1/diarize?min_rms=0.003", conversation(0.003)));
  // With a fixed min_rms of 0.003, an RMS of about 0.002 leaves no speech, so the segment list is
  // empty.
  EXPECT_THAT(gated.body, HasSubstr(R"("segments":[])"));
}

TEST(Diarize, RttmCarriesTheSameSegments) {
  Fixture f;
  const Response json = f.serve(post("/v1/diarize", conversation()));
  // The RTTM request uses window=1.5 yet must give the default JSON's segments, so these turn
  // boundaries do not move with that window.
  const Response rttm = f.serve(post("/v1/diarize?format=rttm&window=1.5", conversation()));
  ASSERT_EQ(rttm.status, 200);
  EXPECT_EQ(rttm.headers.at(0).second, "text/plain; charset=utf-8");
  std::string want;
  for (const Seg& s : segments(json.body)) {
    char line[160];
    // Each RTTM line: file "audio", channel 1, start, duration rounded to hundredths, and the
    // speaker label.
    std::snprintf(line, sizeof line, "SPEAKER audio 1 %.10g %.10g <NA> <NA> %s <NA> <NA>\n", s.start,
                  std::round((s.end - s.start) * 100) / 100, s.speaker.c_str());
    want += line;
  }
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(rttm.body, want);
}

TEST(Diarize, SilenceAndShortClips) {
  struct Case {
    const char* name;
    const char* target;
    std::string body;
    std::string want_prefix;  // up to the speakers' list
    int calls;                // model runs
  };
  // Speech under half a second and clips gated out never run the model; a tone shorter than a
  // window runs it once and yields one segment spanning the clip.
  const Case kCases[] = {
      {"silence", "/v1/diarize", tone(-1, 3),
       R"({"dim":3,"model":"test-model","seconds":3,"segments":[],"speakers":[]})" "\n", 0},
      {"under min_rms", "/v1/diarize?min_rms=0.9", tone(1, 3),
       R"({"dim":3,"model":"test-model","seconds":3,"segments":[],"speakers":[]})" "\n", 0},
      {"speech under half a second", "/v1/diarize", tone(-1, 1) + tone(0, 0.4) + tone(-1, 1),
       R"({"dim":3,"model":"test-model","seconds":2.4,"segments":[],"speakers":[]})" "\n", 0},
      {"shorter than a window", "/v1/diarize", tone(2, 1),
       R"({"dim":3,"model":"test-model","seconds":1,"segments":[{"end":1,"speaker":"S1","start":0}],)"
       R"("speakers":[{"embedding":[*)",
       1},
      {"rttm of silence", "/v1/diarize?format=rttm", tone(-1, 3), "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case, so each case's model-call count starts from zero.
    Fixture f;
    const Response r = f.serve(post(c.target, c.body));
    EXPECT_EQ(r.status, 200);
    if (!c.want_prefix.empty() && c.want_prefix.back() == '*') {
      EXPECT_THAT(r.body, StartsWith(c.want_prefix.substr(0, c.want_prefix.size() - 1)));
      // The speaker entry must close with its 1 s total and the label S1.
      EXPECT_THAT(r.body, HasSubstr(R"(],"seconds":1,"speaker":"S1"}]})"));
    } else {
      EXPECT_EQ(r.body, c.want_prefix);
    }
    EXPECT_EQ(f.fake.calls, c.calls);
  }
}

TEST(Diarize, SharesTheRouteRules) {
  // The fixture is given the key k1, so requests without "Bearer k1" are refused 401.
  Fixture f({"k1"});
  Response r = f.serve(post("/v1/diarize", tone(0, 1)));
  EXPECT_EQ(r.status, 401);
  // The second unkeyed request is not checked here; it still writes a log line, which is why the
  // keyed 200 is lines[2].
  r = f.serve(post("/v1/diarize", tone(0, 1)));
  Request keyed = post("/v1/diarize", tone(0, 1));
  keyed.headers.emplace_back("Authorization", "Bearer k1");
  EXPECT_EQ(f.serve(keyed).status, 200);
  Request get = post("/v1/diarize", "");
  get.method = "GET";
  r = f.serve(get);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method Not Allowed\n");
  // A path with a "." segment is answered 301 rather than served.
  Request dotted = post("/v1/./diarize?speakers=2", "");
  r = f.serve(dotted);
  EXPECT_EQ(r.status, 301);
  // One log line per request: two 401s, a 200, a 405 and the 301.
  ASSERT_EQ(f.lines.size(), 5u);
  EXPECT_THAT(f.lines[0], HasSubstr("msg=request method=POST path=/v1/diarize status=401 "));
  EXPECT_THAT(f.lines[2], HasSubstr("msg=request method=POST path=/v1/diarize status=200 "));
  EXPECT_THAT(f.lines[3], HasSubstr("msg=request method=GET path=/v1/diarize status=405 "));
}

}  // namespace
}  // namespace api
