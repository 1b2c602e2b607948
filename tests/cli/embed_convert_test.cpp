// --convert on the embed and score commands, end to end against the real
// runtime and the test model; recordings made with the FFmpeg CLI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/recordings.h"
#include "support/run.h"

namespace {

using testing_support::Fixture;
using testing_support::ModelDir;
using testing_support::RecordingFormat;
using testing_support::RunTindrel;
using testing_support::RuntimeDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> withAssets(std::vector<std::string> args) {
  args.insert(args.end(), {"--model-dir", ModelDir(), "--runtime-dir", RuntimeDir()});
  return args;
}

std::string make(const testing_support::TempDir& dir, std::string_view name) {
  for (const RecordingFormat& f : testing_support::RecordingFormats()) {
    if (f.name == name) return testing_support::MakeRecording(Fixture("male_1.wav"), f, dir.path());
  }
  return "";
}

TEST(Convert, Embed) {
  testing_support::TempDir dir;
  const std::string mp3 = make(dir, "mp3_44k_stereo");
  const std::string flac = make(dir, "flac_16k");
  const std::string webm = make(dir, "opus_webm_48k");
  ASSERT_FALSE(mp3.empty() || flac.empty() || webm.empty());
  const auto wav = RunTindrel(withAssets({"embed", Fixture("male_1.wav")}));
  ASSERT_EQ(wav.status, 0) << wav.err;

  // Flag before or after the path, and the window mode too.
  for (const auto& args : std::vector<std::vector<std::string>>{{"embed", "--convert", mp3},
                                                                 {"embed", mp3, "--convert"},
                                                                 {"embed", webm, "--convert", "--window", "1"}}) {
    SCOPED_TRACE(args[1] + " " + args[2]);
    const auto o = RunTindrel(withAssets(args));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(o.out, StartsWith("{\"dim\":192,"));
  }
  // 16 kHz mono FLAC, and the WAV itself: the WAV's very output.
  EXPECT_EQ(RunTindrel(withAssets({"embed", "--convert", flac})).out, wav.out);
  EXPECT_EQ(RunTindrel(withAssets({"embed", "--convert", Fixture("male_1.wav")})).out, wav.out);

  // Without the flag an MP3 is refused as it always was; with it, a file
  // that is no recording is refused by the conversion.
  const auto plain = RunTindrel(withAssets({"embed", mp3}));
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, "tindrel: unsupported audio format: not a RIFF/WAVE file\n");
  const std::string text = dir.Write("notes.txt", "not a recording\n");
  const auto junk = RunTindrel(withAssets({"embed", "--convert", text}));
  EXPECT_EQ(junk.status, 1);
  EXPECT_EQ(junk.err, "tindrel: unsupported audio format: not a recording in a known format\n");
  // The length limit comes from the environment.
  const auto too_long = RunTindrel(withAssets({"embed", "--convert", mp3}), {{"SPEAKER_CONVERT_MAX_SECONDS", "2"}});
  EXPECT_EQ(too_long.status, 1);
  EXPECT_EQ(too_long.err, "tindrel: recording too long: over 2 s\n");
  const auto bad_limit = RunTindrel(withAssets({"embed", "--convert", mp3}), {{"SPEAKER_CONVERT_MAX_SECONDS", "4h"}});
  EXPECT_EQ(bad_limit.err, "tindrel: SPEAKER_CONVERT_MAX_SECONDS: not a whole number of seconds: \"4h\"\n");
  // The help listing is unchanged: the option is documented in README.
  EXPECT_THAT(RunTindrel({"embed", "-h"}).err, ::testing::Not(HasSubstr("convert")));
}

TEST(Convert, Score) {
  testing_support::TempDir dir;
  const std::string mp3 = make(dir, "mp3_44k_stereo");
  const std::string m4a = make(dir, "aac_m4a_44k_stereo");
  ASSERT_FALSE(mp3.empty() || m4a.empty());
  const auto o = RunTindrel(withAssets({"score", "--convert", mp3, m4a}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("{\"centered\":false,\"cosine\":0.9"));
  // The same clip through two codecs is the same voice.
  const auto same = RunTindrel(withAssets({"score", mp3, "--convert", Fixture("male_1.wav")}));
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_THAT(same.out, StartsWith("{\"centered\":false,\"cosine\":0.9"));
  // Without the flag the MP3 input is refused with its path in front.
  const auto plain = RunTindrel(withAssets({"score", mp3, Fixture("male_1.wav")}));
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.err, "tindrel: " + mp3 + ": unsupported audio format: not a RIFF/WAVE file\n");
}

}  // namespace
