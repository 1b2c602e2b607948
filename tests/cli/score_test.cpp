// The score command end to end: vector files, WAV inputs, the mean, and the
// order in which inputs are read and errors reported.
#include <gtest/gtest.h>

#include <string>

#include "support/run.h"

namespace {

using testing_support::Fixture;
using testing_support::ModelDir;
using testing_support::RunTindrel;
using testing_support::RuntimeDir;
using testing_support::TempDir;

const std::string kNotVector = ": not a vector ({\"embedding\":[\xE2\x80\xA6]} or [...])";

// Runs score with the model and libraries deliberately absent, so any WAV
// input or engine opening fails with status 3.
testing_support::Outcome scoreWithoutAssets(std::vector<std::string> args) {
  // Prepends the subcommand, so each case lists only the arguments that score itself parses.
  args.insert(args.begin(), "score");
  // Both asset directories point nowhere, so a case that exits 0 here shows that vector inputs
  // never load the model or the runtime.
  return RunTindrel(args, {{"SPEAKER_MODEL_DIR", "/nonexistent/models"}, {"SPEAKER_RUNTIME_DIR", "/nonexistent/rt"}});
}

TEST(Score, VectorFilesNeedNoModel) {
  TempDir d;
  // The upper-case extension is still taken as a vector file, so extension matching ignores case.
  const std::string a = d.Write("a.JSON", "[0.6, 0.8]");
  // The key matches despite its case, and the other fields and the surrounding white space are
  // ignored.
  const std::string b = d.Write("b.Json", " {\"name\":\"x\",\"EMBEDDING\":[0.6,0.8],\"n\":3}\n");
  const std::string c = d.Write("c.json", "[0.8,-0.6]");
  // Centring with this mean turns a and b alike into [0.5,0.7], so their cosine stays 1.
  const std::string mean = d.Write("m.wav", "[0.1,0.1]");  // the mean is always JSON
  // Against a, the null entry acts as 0: 0.6·0 + 0.8·1 over unit norms gives 0.8, short by float
  // rounding.
  const std::string nulls = d.Write("n.json", "{\"embedding\":[null,1]}");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } const kCases[] = {
      {{a, b}, "{\"centered\":false,\"cosine\":1}\n"},
      {{a, c}, "{\"centered\":false,\"cosine\":0}\n"},
      {{a, nulls}, "{\"centered\":false,\"cosine\":0.7999999928474427}\n"},
      {{a, b, "--mean", mean}, "{\"centered\":true,\"cosine\":1}\n"},
      {{"--mean=" + mean, a, b}, "{\"centered\":true,\"cosine\":1}\n"},
  };
  for (const auto& c : kCases) {
    // Labels a failing case with its second argument, which is not unique across the cases.
    SCOPED_TRACE(c.args[1]);
    auto o = scoreWithoutAssets(c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
  }
}

TEST(Score, Errors) {
  TempDir d;
  const std::string good = d.Write("good.json", "[0.6,0.8]");
  const std::string short_vec = d.Write("short.json", "[1]");
  const std::string empty_arr = d.Write("empty.json", "[]");
  // The last extension decides, so this JSON text is read as audio and fails the RIFF check.
  const std::string wav_named_json = d.Write("a.json.wav", "[0.6,0.8]");
  // Never written, so opening it fails.
  const std::string absent = d.path() + "/absent.json";
  // Each element is finite as a float on its own, so only the centring step can overflow.
  const std::string huge = d.Write("huge.json", "[3e38,3e38]");
  const std::string negative_huge = d.Write("neg.json", "[-3e38,-3e38]");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  } kCases[] = {
      {"one input", {good}, 1, "score: two inputs required (each a .wav or a .json vector)"},
      {"three inputs", {good, good, good}, 1, "score: two inputs required (each a .wav or a .json vector)"},
      {"mean written last", {good, good, "--mean"}, 1, "score: two inputs required (each a .wav or a .json vector)"},
      {"missing file", {absent, good}, 1, absent + ": open " + absent + ": no such file or directory"},
      {"A before B", {absent, d.path() + "/other.json"}, 1, absent + ": open " + absent + ": no such file or directory"},
      {"wav by name", {wav_named_json, good}, 1,
       wav_named_json + ": unsupported audio format: not a RIFF/WAVE file"},
      {"wav with assets absent", {Fixture("male_1.wav"), good}, 3,
       Fixture("male_1.wav") + ": missing: model /nonexistent/models/"
                                "3dspeaker_speech_eres2net_sv_en_voxceleb_16k.onnx not found; run `qor model "
                                "speaker-eres2net init` (or `tindrel runtime --with-model`)"},
      {"lengths differ", {good, short_vec}, 1, "dimension mismatch: 2 vs 1"},
      {"empty vectors", {empty_arr, empty_arr}, 1, "empty vectors"},
      {"empty mean", {good, good, "--mean", empty_arr}, 1, "mean has dimension 0, vector 2"},
      {"vector equals mean", {good, good, "--mean", good}, 1, "vector equals the mean"},
      {"bad mean", {good, good, "--mean", absent}, 1, "mean: open " + absent + ": no such file or directory"},
      // 3e38 - (-3e38) overflows the float subtraction.
      {"centring overflows", {huge, huge, "--mean", negative_huge}, 1, "score is not finite"},
  };
  // Every case expects empty stdout and a single error line on stderr.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The missing model gives exit status 3 only in the WAV case; every other failure exits 1.
    auto o = scoreWithoutAssets(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "");
    // Each message gets the program prefix and one trailing newline.
    EXPECT_EQ(o.err, "tindrel: " + c.err + "\n");
  }
}

TEST(Score, MalformedVectorFiles) {
  // 1e39 is above the float range, so it is rejected like the shapes that are not arrays.
  const char* kShapes[] = {
      "null", "{}", "{\"embedding\":null}", "{\"embedding\":[\"x\"]}", "{\"embedding\":[1e39]}",
      "[1,2]x", "[1][2]", "", "not json", "{\"embedding\":{\"a\":1}}", "[[1]]", "\"text\"", "3",
  };
  TempDir d;
  const std::string good = d.Write("good.json", "[0.6,0.8]");
  for (const char* shape : kShapes) {
    SCOPED_TRACE(shape);
    // One file name is overwritten for each shape, so the path in the expected text stays the
    // same.
    const std::string bad = d.Write("bad.json", shape);
    auto o = scoreWithoutAssets({bad, good});
    EXPECT_EQ(o.status, 1);
    // For an input, the path appears twice: once as the label of the input and once inside the
    // parse message.
    EXPECT_EQ(o.err, "tindrel: " + bad + ": " + bad + kNotVector + "\n");
    o = scoreWithoutAssets({good, good, "--mean", bad});
    // As the mean, the label is "mean" in place of the path, and only the message is compared.
    EXPECT_EQ(o.err, "tindrel: mean: " + bad + kNotVector + "\n");
  }
}

TEST(Score, WavInputs) {
  // The real asset locations are given as flags, not through the environment.
  const std::vector<std::string> loc = {"--model-dir", ModelDir(), "--runtime-dir", RuntimeDir()};
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "score");
    args.insert(args.end(), loc.begin(), loc.end());
    return RunTindrel(args);
  };
  auto same = run({Fixture("male_1.wav"), Fixture("male_1.wav")});
  ASSERT_EQ(same.status, 0) << same.err;
  // A prefix check, since rfind starting at 0 can only match at the start.
  EXPECT_EQ(same.out.rfind("{\"centered\":false,\"cosine\":", 0), 0u);
  // 27 is the length of the checked prefix, so what remains is the cosine of a clip with itself.
  EXPECT_NEAR(std::stod(same.out.substr(27)), 1.0, 1e-6);

  // A WAV against its own stored embedding scores the same as WAV against WAV.
  TempDir d;
  // The JSON that embed prints is used as a stored vector input.
  auto emb = RunTindrel({"embed", Fixture("female_1.wav"), "--model-dir", ModelDir(), "--runtime-dir", RuntimeDir()});
  ASSERT_EQ(emb.status, 0);
  const std::string stored = d.Write("female_1.json", emb.out);
  auto wav_wav = run({Fixture("male_1.wav"), Fixture("female_1.wav")});
  auto wav_json = run({Fixture("male_1.wav"), stored});
  ASSERT_EQ(wav_wav.status, 0) << wav_wav.err;
  // Exact text equality: the stored vector gives the very same score as embedding the WAV again.
  EXPECT_EQ(wav_wav.out, wav_json.out);
  // Flags first or last: the same.
  EXPECT_EQ(run({"--mean", stored, Fixture("male_1.wav"), Fixture("male_2.wav")}).out,
            run({Fixture("male_1.wav"), Fixture("male_2.wav"), "--mean", stored}).out);
}

}  // namespace
