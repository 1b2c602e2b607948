// Damaged models and runtime libraries met end to end: each must end the
// command with one clear line on standard error and status 1, never a
// crash, a hang, garbage printed as a result, or a forged second line.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/run.h"

namespace {

using testing_support::CraftedModelDir;
using testing_support::Fixture;
using testing_support::kModelName;
using testing_support::ModelDir;
using testing_support::RunTindrel;
using testing_support::RuntimeDir;
using testing_support::TempDir;

testing_support::Outcome embedWith(const std::string& model_dir, const std::string& runtime_dir,
                                   std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"embed", Fixture("male_1.wav"), "--model-dir", model_dir,
                                "--runtime-dir", runtime_dir};
  args.insert(args.end(), extra.begin(), extra.end());
  return RunTindrel(args);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Models made by make_test_model.py --variant (see scripts/setup.sh).
TEST(NativeBoundary, CraftedModels) {
  auto cannotLoad = [](const std::string& variant, const std::string& reason) {
    return "tindrel: sherpa: could not load model " + CraftedModelDir(variant) + "/" + kModelName + ": " +
           reason + "\n";
  };
  struct Case {
    const char* variant;
    std::string err;
  } const kCases[] = {
      // Declared [N, D]; the library's array is shorter or longer than the
      // 192 floats the metadata promises.
      {"emit-16", "tindrel: sherpa: model output has fewer than 192 floats\n"},
      {"emit-1", "tindrel: sherpa: model output has fewer than 192 floats\n"},
      {"emit-0", "tindrel: sherpa: model output has fewer than 192 floats\n"},
      {"emit-256", "tindrel: sherpa: model output has more than 192 floats\n"},
      {"emit-4096", "tindrel: sherpa: model output has more than 192 floats\n"},
      {"nan", "tindrel: model returned non-finite values\n"},
      {"no-inputs", cannotLoad("no-inputs", "graph has no inputs")},
      {"recursive", cannotLoad("recursive", "model function \"Again\" calls itself")},
      // Doubles at run time read as floats would print garbage with status 0.
      {"untyped-output", cannotLoad("untyped-output", "graph output has no element type (want 1, float)")},
      // The library would resample every clip and print lines of its own.
      {"rate-8000", cannotLoad("rate-8000",
                               "bad sample_rate \"8000\" (want 16000, the rate the program gives the model)")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.variant);
    for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--window", "2"}}) {
      auto o = embedWith(CraftedModelDir(c.variant), RuntimeDir(), mode);
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, c.err);
    }
  }
}

// A model whose every output is the smallest float: the vector is valid,
// its length just too small for 1/length to fit in a float.
TEST(NativeBoundary, TinyOutputNormalisesToUnitLength) {
  auto o = embedWith(CraftedModelDir("tiny"), RuntimeDir());
  ASSERT_EQ(o.status, 0) << o.err;
  std::string want = "{\"dim\":192,\"embedding\":[";
  for (int i = 0; i < 192; ++i) want += i == 0 ? "0.07216878" : ",0.07216878";  // 1/sqrt(192)
  EXPECT_EQ(o.out.substr(0, want.size()), want);
  EXPECT_EQ(o.out.substr(want.size(), 39), "],\"model\":\"speaker-eres2net\",\"seconds\":");
}

// Text from the runtime that quotes the model (here an op type holding an
// escape sequence and a line feed) stays on the one error line.
TEST(NativeBoundary, LibraryTextStaysOnOneLine) {
  auto o = embedWith(CraftedModelDir("escape-op"), RuntimeDir());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  const std::string prefix = "tindrel: sherpa: could not load model " + CraftedModelDir("escape-op") + "/" +
                             kModelName + ": \"";
  EXPECT_EQ(o.err.rfind(prefix, 0), 0u) << o.err;
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
  EXPECT_EQ(o.err.find('\x1b'), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("Mean\\x1b[2J\\ntindrel: forged"), std::string::npos) << o.err;
}

// ONNX Runtime logs a failing node to standard error before the failure
// comes back as an error; only the error line may show.
TEST(NativeBoundary, RuntimeLogStaysOffStandardError) {
  auto o = embedWith(CraftedModelDir("reshape-fails"), RuntimeDir());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("tindrel: sherpa: SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding: ", 0), 0u)
      << o.err;
  EXPECT_NE(o.err.find("cannot be reshaped"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
}

// Library files cut short or built for another machine are refused before
// the dynamic loader maps them (a truncated one used to kill the process
// with SIGBUS, printing nothing).
TEST(NativeBoundary, DamagedLibraries) {
  const std::string runtime = readAll(RuntimeDir() + "/libonnxruntime.so");
  const std::string api = readAll(RuntimeDir() + "/libsherpa-onnx-c-api.so");
  ASSERT_GT(runtime.size(), 12u << 20);
  ASSERT_GT(api.size(), 2500000u);
  auto patched = [](std::string bytes, size_t at, std::string value) {
    bytes.replace(at, value.size(), value);
    return bytes;
  };
  struct Case {
    const char* name;
    std::string runtime;
    std::string api;
    const char* broken;  // which file the message names
    std::string reason;
  } const kCases[] = {
      {"runtime cut to 4 KB", runtime.substr(0, 4096), api, "libonnxruntime.so", "file is truncated"},
      {"runtime cut to 12 MB", runtime.substr(0, 12u << 20), api, "libonnxruntime.so", "file is truncated"},
      {"api cut to 2.5 MB", runtime, api.substr(0, 2500000), "libsherpa-onnx-c-api.so", "file is truncated"},
      {"header only", runtime.substr(0, 40), api, "libonnxruntime.so", "file is truncated"},
      {"aarch64", patched(runtime.substr(0, 4096), 18, std::string("\xb7\x00", 2)), api, "libonnxruntime.so",
       "built for aarch64, not x86-64"},
      {"32-bit", patched(runtime.substr(0, 4096), 4, "\x01"), api, "libonnxruntime.so", "not a 64-bit library"},
      {"not a library", "not a library", api, "libonnxruntime.so", "not an ELF file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir rt;
    rt.Write("libonnxruntime.so", c.runtime);
    rt.Write("libsherpa-onnx-c-api.so", c.api);
    auto o = embedWith(ModelDir(), rt.path());
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "tindrel: sherpa: open " + rt.path() + "/" + c.broken + ": " + c.reason + "\n");
  }
}

TEST(NativeBoundary, ThreadCountAboveTheMaximum) {
  for (const char* threads : {"257", "10000"}) {
    SCOPED_TRACE(threads);
    auto o = embedWith(ModelDir(), RuntimeDir(), {"--threads", threads});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, std::string("tindrel: sherpa: thread count ") + threads + " too large (at most 256)\n");
  }
}

}  // namespace
