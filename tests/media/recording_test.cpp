/*
 * Tests ConvertRecording, which turns recording bytes into float samples, against clips that
 * testing_support makes from one fixture WAV in each listed RecordingFormat. The suite makes one
 * shared temporary directory in SetUpTestSuite and deletes it in TearDownTestSuite, so Make and
 * anything using dir_ only work between those hooks. Decoded output is compared with the WAV
 * reader's samples by length and by correlation over small shifts. Other tests check that
 * malformed, cut, oversized or foreign inputs and playlists fail with the expected sentinel and
 * message, and that the take callback is charged for the samples and can stop a conversion.
 */
#include "media/convert.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "speaker/wav.h"
#include "support/recordings.h"
#include "support/run.h"

namespace media {
namespace {

using testing_support::RecordingFormat;
using Bytes = std::vector<uint8_t>;

// Reads the whole file as raw bytes; a path that cannot be opened gives an empty vector rather
// than an error, so such a failure only shows up in what the decoder does with no bytes.
Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Copies the characters of s byte for byte, with no terminator, so text can be fed to the
// converter as if it were a file.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The best normalised correlation of `got` with `want` over small shifts
// (lossy codecs may move the signal by a few samples).
double bestCorrelation(const std::vector<float>& want, const std::vector<float>& got) {
  // -1 is the lowest a normalised correlation can be, so any lag with energy on both sides
  // replaces it; if no lag has such an overlap the result stays -1.
  double best = -1;
  // Lag L pairs want[i] with got[i+L]; ±64 samples is 4 ms at 16 kHz.
  for (int lag = -64; lag <= 64; ++lag) {
    double dot = 0, ww = 0, gg = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      const int64_t j = static_cast<int64_t>(i) + lag;
      // Samples shifted past either end of got are skipped, so each lag is scored and normalised
      // over its own overlap only.
      if (j < 0 || j >= static_cast<int64_t>(got.size())) continue;
      dot += double{want[i]} * got[static_cast<size_t>(j)];
      ww += double{want[i]} * want[i];
      gg += double{got[static_cast<size_t>(j)]} * got[static_cast<size_t>(j)];
    }
    // Cosine of the overlapping parts: got equal to want scaled by 0.5 gives dot = 0.5·ww and gg =
    // 0.25·ww, so dot/sqrt(ww·gg) = 1; gain does not matter, only shape.
    if (ww > 0 && gg > 0) best = std::max(best, dot / std::sqrt(ww * gg));
  }
  return best;
}

// Static state holds the temporary directory and the source clip path for the whole suite, so
// every test's Make writes into the same directory.
class ConvertTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory is owned through a raw pointer and freed in TearDownTestSuite; Make and the
    // Refusals test dereference dir_, so they depend on this having run.
    dir_ = new testing_support::TempDir();
    source_ = testing_support::Fixture("male_1.wav");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Writes a copy of the source clip in format f into the suite directory and returns its path;
  // the tests treat an empty path as failure.
  static std::string Make(const RecordingFormat& f) { return testing_support::MakeRecording(source_, f, dir_->path()); }
  static const RecordingFormat& Format(std::string_view name) {
    for (const RecordingFormat& f : testing_support::RecordingFormats()) {
      if (f.name == name) return f;
    }
    // An unknown name aborts the whole test binary rather than failing one test, because there is
    // no format to return a reference to.
    abort();
  }
  // The reference every conversion is compared with; a failed read is recorded as a test failure
  // and yields an empty vector.
  static std::vector<float> Source() {
    base::Result<std::vector<float>> s = speaker::ReadWAV(readAll(source_));
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : std::vector<float>{};
  }

  static testing_support::TempDir* dir_;
  static std::string source_;
};
testing_support::TempDir* ConvertTest::dir_ = nullptr;
std::string ConvertTest::source_;

// Every accepted format decodes to the clip it was made from: about the
// same length, and the same waveform up to the codec's loss.
TEST_F(ConvertTest, EveryFormatGivesTheClip) {
  const std::vector<float> want = Source();
  // Over 16000 samples, more than a second at 16 kHz, so the length tolerance and the correlation
  // below are measured on real content.
  ASSERT_GT(want.size(), 16000u);
  for (const RecordingFormat& f : testing_support::RecordingFormats()) {
    SCOPED_TRACE(f.name);
    const std::string path = Make(f);
    ASSERT_FALSE(path.empty());
    base::Result<std::vector<float>> got = ConvertRecording(readAll(path), {});
    ASSERT_TRUE(got.ok()) << got.error().text();
    // The length may differ by 3% of a second, 480 samples, to allow codec padding and resampling
    // edges.
    EXPECT_NEAR(static_cast<double>(got->size()), static_cast<double>(want.size()), 0.03 * 16000);
    // Every sample must lie in [-1, 1); a NaN fails both comparisons and is caught too.
    for (float v : *got) ASSERT_TRUE(v >= -1 && v < 1) << v;
    // Correlation over shifts is needed because the length check alone would accept a silent or
    // garbled clip.
    const double corr = bestCorrelation(want, *got);
    // The 8 kHz mu-law copy keeps only the band below 4 kHz.
    const double floor = f.lossless ? 0.999 : std::string_view(f.name) == "wav_8k_mulaw" ? 0.9 : 0.95;
    EXPECT_GE(corr, floor);
  }
}

// 16-bit mono 16 kHz audio gives exactly the WAV reader's samples, from a
// WAV file and from the same audio in FLAC.
TEST_F(ConvertTest, SixteenKilohertzMonoIsExact) {
  const std::vector<float> want = Source();
  // Exact equality with ReadWAV means this path must not change a single sample.
  base::Result<std::vector<float>> wav = ConvertRecording(readAll(source_), {});
  ASSERT_TRUE(wav.ok()) << wav.error().text();
  EXPECT_EQ(*wav, want);
  const std::string flac = Make(Format("flac_16k"));
  base::Result<std::vector<float>> from_flac = ConvertRecording(readAll(flac), {});
  ASSERT_TRUE(from_flac.ok()) << from_flac.error().text();
  ASSERT_EQ(from_flac->size(), want.size());
  // memcmp compares bit patterns, so even -0.0 against 0.0 would count as a difference.
  EXPECT_EQ(std::memcmp(from_flac->data(), want.data(), want.size() * sizeof(float)), 0);
}

// FLAC's STREAMINFO total-sample count: the low 36 bits of the 64-bit
// big-endian field at byte 18 of a file that starts with it.
void setFlacTotal(Bytes& flac, uint64_t total) {
  // 26 bytes are needed to reach the end of the 8-byte field at offset 18.
  ASSERT_GE(flac.size(), 26u);
  ASSERT_EQ(std::memcmp(flac.data(), "fLaC", 4), 0);
  uint64_t field = 0;
  // Big-endian read: flac[18] ends up as the top byte of field.
  for (int i = 0; i < 8; ++i) field = field << 8 | flac[18 + i];
  // Keeps the upper 28 bits (sample rate, channels, bits per sample) and replaces the low 36;
  // total must fit in 36 bits, or its high bits would be ORed into those fields.
  field = (field & ~((uint64_t{1} << 36) - 1)) | total;
  // Writes back from the last byte, shifting 8 bits each step, the reverse of the read.
  for (int i = 7; i >= 0; --i, field >>= 8) flac[18 + i] = static_cast<uint8_t>(field);
}

// One input the converter must reject: the error must match sentinel through Is, and its text must
// contain says.
struct Refusal {
  const char* name;
  Bytes bytes;
  const base::Error* sentinel;
  const char* says;  // a part of the message
  // Default options unless a case sets a limit.
  ConvertOptions options = {};
};

TEST_F(ConvertTest, Refusals) {
  const Bytes flac = readAll(Make(Format("flac_16k")));
  const Bytes m4a = readAll(Make(Format("aac_m4a_44k_stereo")));
  Bytes six_hours = flac;
  // 6 × 3600 × 16000 = 345,600,000 samples, past the 14400 s the message names, so the header
  // alone is enough to refuse it.
  setFlacTotal(six_hours, uint64_t{6} * 3600 * 16000);
  Bytes unknown_length = flac;
  // A total of 0 gives no length in the header, so the 2 s limit in the case below can only be
  // applied from the samples themselves.
  setFlacTotal(unknown_length, 0);
  ConvertOptions two_seconds;
  two_seconds.max_seconds = 2;
  // Halving keeps each file's header but cuts the stream mid-way, so the decoder must find the
  // damage itself.
  const Bytes half_flac(flac.begin(), flac.begin() + static_cast<std::ptrdiff_t>(flac.size() / 2));
  const Bytes wav = readAll(Make(Format("wav_44k_stereo")));
  const Bytes half_wav(wav.begin(), wav.begin() + static_cast<std::ptrdiff_t>(wav.size() / 2));
  const Bytes half_m4a(m4a.begin(), m4a.begin() + static_cast<std::ptrdiff_t>(m4a.size() / 2));
  // An AVI file (a container FFmpeg knows and we do not take).
  const std::string avi = dir_->path() + "/tone.avi";
  // Made with the ffmpeg command line from a generated 1 s sine, so the container is valid but not
  // on the accepted list.
  ASSERT_EQ(testing_support::Ffmpeg("-f lavfi -i sine=d=1 -c:a pcm_s16le '" + avi + "'"), 0);
  // Matroska holding a codec outside the list (AC-3).
  const std::string ac3 = dir_->path() + "/tone_ac3.mka";
  ASSERT_EQ(testing_support::Ffmpeg("-f lavfi -i sine=d=1 -c:a ac3 '" + ac3 + "'"), 0);
  const Refusal kCases[] = {
      {"concat script", bytesOf("ffconcat version 1.0\nfile /etc/passwd\nfile 'http://127.0.0.1:9/x'\n"),
       &speaker::ErrUnsupportedAudio(), "unsupported audio format: "},
      {"unknown container", readAll(avi), &speaker::ErrUnsupportedAudio(),
       "unsupported audio format: container \"avi\" is not accepted (want WAV, FLAC"},
      {"codec outside the list", readAll(ac3), &speaker::ErrUnsupportedAudio(),
       "unsupported audio format: codec \"ac3\" is not accepted (want PCM"},
      {"text", bytesOf("hello, this is not audio at all\n"), &speaker::ErrUnsupportedAudio(),
       "unsupported audio format: not a recording in a known format"},
      {"empty", {}, &speaker::ErrUnsupportedAudio(), "unsupported audio format: not a recording in a known format"},
      {"flac claiming six hours", six_hours, &ErrTooLong(), "recording too long: over 14400 s"},
      {"flac longer than the limit", unknown_length, &ErrTooLong(), "recording too long: over 2 s", two_seconds},
      {"cut-off flac", half_flac, &speaker::ErrUnsupportedAudio(), "unsupported audio format: corrupt flac stream"},
      {"cut-off wav", half_wav, &speaker::ErrUnsupportedAudio(), "unsupported audio format: truncated wav stream"},
      {"cut-off m4a", half_m4a, &speaker::ErrUnsupportedAudio(), "unsupported audio format: corrupt mov,mp4"},
  };
  for (const Refusal& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<std::vector<float>> got = ConvertRecording(c.bytes, c.options);
    // got->size() is only streamed when the assertion fails, that is when got.ok() is true.
    ASSERT_FALSE(got.ok()) << got->size() << " samples";
    // Is matches the kind, so callers can classify the error while the text carries the detail.
    EXPECT_TRUE(got.error().Is(*c.sentinel)) << got.error().text();
    EXPECT_NE(got.error().text().find(c.says), std::string::npos) << got.error().text();
  }
}

// Every truncation of a short FLAC and WAV file is refused or decoded,
// never anything worse.
TEST_F(ConvertTest, EveryPrefixIsHandled) {
  // A FLAC, an MP3 and an Opus-in-WebM clip.
  for (const char* name : {"flac_48k_24bit", "mp3_44k_stereo", "opus_webm_48k"}) {
    SCOPED_TRACE(name);
    const Bytes whole = readAll(Make(Format(name)));
    // Step 1 + size/97 gives about 97 cuts per file whatever its size; a 9,700-byte file is cut at
    // 0, 101, 202 and so on, and never at its full length.
    for (size_t n = 0; n < whole.size(); n += 1 + whole.size() / 97) {
      base::Result<std::vector<float>> got = ConvertRecording(Bytes(whole.begin(), whole.begin() + n), {});
      // A prefix may decode; only a failure of another kind, or a crash, fails the test.
      if (!got.ok()) {
        EXPECT_TRUE(got.error().Is(speaker::ErrUnsupportedAudio())) << n << ": " << got.error().text();
      }
    }
  }
}

// A playlist that names a loopback address: the address never sees a
// connection.
TEST_F(ConvertTest, PlaylistOpensNothing) {
  // Non-blocking, so accept below returns at once instead of waiting.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port lets the kernel pick a free one; getsockname reads it back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // An HLS media playlist, an HLS master playlist, an ffconcat script and a PLS playlist, each
  // pointing at the listener.
  for (const std::string& body : {
           "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + url + "/a.ts\n#EXT-X-ENDLIST\n",
           "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n" + url + "/b.m3u8\n",
           "ffconcat version 1.0\nfile '" + url + "/c.wav'\n",
           "[playlist]\nFile1=" + url + "/d.mp3\nNumberOfEntries=1\n",
       }) {
    SCOPED_TRACE(body);
    base::Result<std::vector<float>> got = ConvertRecording(bytesOf(body), {});
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(speaker::ErrUnsupportedAudio())) << got.error().text();
  }
  // Any connect from the converter would have queued on the listener; accept failing with EAGAIN
  // or EWOULDBLOCK shows the queue is empty.
  EXPECT_LT(::accept(fd, nullptr, nullptr), 0);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  ::close(fd);
}

// The samples are counted as they are made; a budget without room stops
// the conversion.
TEST_F(ConvertTest, SamplesAreCounted) {
  const Bytes mp3 = readAll(Make(Format("mp3_44k_stereo")));
  int64_t counted = 0;
  ConvertOptions count;
  // take is told of n bytes at a time and returns whether they may be used.
  count.take = [&](int64_t n) {
    counted += n;
    return true;
  };
  base::Result<std::vector<float>> got = ConvertRecording(mp3, count);
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The converter must charge at least the bytes of the floats it returns; other buffers may make
  // the total larger.
  EXPECT_GE(counted, static_cast<int64_t>(got->size() * sizeof(float)));

  int64_t given = 0;
  ConvertOptions tight;
  tight.take = [&](int64_t n) {
    // A budget of 4 MiB plus 64 KiB; the test expects the stereo 44.1 kHz MP3 to need more, so
    // some request is refused and the conversion ends with ErrNoRoom.
    if (given + n > (int64_t{4} << 20) + 64 * 1024) return false;
    given += n;
    return true;
  };
  base::Result<std::vector<float>> refused = ConvertRecording(mp3, tight);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrNoRoom())) << refused.error().text();
}

}  // namespace
}  // namespace media
