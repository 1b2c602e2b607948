// The loader and extractor against the installed sherpa-onnx runtime and
// the test models made by scripts/setup.sh. The model is a stand-in that
// does not tell speakers apart well, so these tests check plumbing and
// determinism, not recognition.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sherpa/extractor.h"
#include "sherpa/loader.h"
#include "support/run.h"

namespace sherpa {
namespace {

using testing_support::Fixture;
using testing_support::kModelName;

std::string Model192() { return testing_support::ModelDir() + "/" + kModelName; }
std::string Model256() { return testing_support::Model256Dir() + "/" + kModelName; }

// The fixtures are 16 kHz mono 16-bit WAV files with the plain 44-byte
// header; decoding them here keeps this test to the one package.
std::vector<float> ReadClip(const std::string& name) {
  std::ifstream in(Fixture(name), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GT(bytes.size(), 44u) << Fixture(name);
  std::vector<float> samples;
  for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
    int16_t s;
    std::memcpy(&s, bytes.data() + i, 2);
    samples.push_back(static_cast<float>(s) / 32768.0f);
  }
  return samples;
}

class RealExtractor : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Error err = Load(testing_support::RuntimeDir());
    ASSERT_TRUE(err.ok()) << err.text();
    ASSERT_TRUE(Loaded());
  }

  std::unique_ptr<Extractor> Open(const std::string& model, int64_t threads) {
    auto ex = Extractor::New(model, threads);
    EXPECT_TRUE(ex.ok()) << ex.error().text();
    return ex.ok() ? std::move(*ex) : nullptr;
  }
};

TEST_F(RealExtractor, LaterLoadOfAnotherDirectoryKeepsTheFirstOutcome) {
  EXPECT_TRUE(Load("/nonexistent/runtime").ok());
  EXPECT_TRUE(Load("").ok());
}

TEST_F(RealExtractor, EmbeddingsAreDeterministicAcrossCallsAndThreadCounts) {
  const std::vector<float> clip = ReadClip("male_1.wav");
  auto two = Open(Model192(), 2);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->Dim(), 192);

  auto first = two->Embed(16000, clip);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_EQ(first->size(), 192u);
  double norm = 0;
  for (float x : *first) {
    ASSERT_TRUE(std::isfinite(x));
    norm += double{x} * x;
  }
  EXPECT_GT(norm, 0);

  auto second = two->Embed(16000, clip);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(std::memcmp(first->data(), second->data(), 192 * sizeof(float)), 0);

  auto one = Open(Model192(), 1);
  ASSERT_NE(one, nullptr);
  auto single = one->Embed(16000, clip);
  ASSERT_TRUE(single.ok()) << single.error().text();
  EXPECT_EQ(std::memcmp(first->data(), single->data(), 192 * sizeof(float)), 0);

  // Another voice gives another vector: the audio reaches the model.
  auto other = two->Embed(16000, ReadClip("female_1.wav"));
  ASSERT_TRUE(other.ok()) << other.error().text();
  EXPECT_NE(*other, *first);
}

TEST_F(RealExtractor, ModelOfAnotherSizeReportsIt) {
  auto ex = Open(Model256(), 1);
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->Dim(), 256);
  auto v = ex->Embed(16000, ReadClip("female_2.wav"));
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(v->size(), 256u);
}

TEST_F(RealExtractor, TooLittleAudioIsTooShort) {
  auto ex = Open(Model192(), 1);
  ASSERT_NE(ex, nullptr);
  const std::vector<float> clip = ReadClip("male_2.wav");
  for (size_t n : {size_t{1}, size_t{50}}) {  // the library needs 80 (5 ms)
    SCOPED_TRACE(n);
    auto v = ex->Embed(16000, std::span<const float>(clip.data(), n));
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), ErrTooShort());
  }
  // Still usable afterwards.
  auto v = ex->Embed(16000, clip);
  EXPECT_TRUE(v.ok()) << v.error().text();
}

TEST_F(RealExtractor, UnusableModelFilesAreErrorsNotCrashes) {
  testing_support::TempDir dir;
  std::string noise(4096, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  struct Case {
    const char* name;
    std::string path;
    bool library_throws;  // else it returns null
  };
  const Case kCases[] = {
      {"missing", dir.path() + "/absent.onnx", false},
      {"random bytes", dir.Write("noise.onnx", noise), true},
      {"empty", dir.Write("empty.onnx", ""), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Straight to the library, past the model pre-check, to show that what
    // it throws comes back as an error.
    auto ex = Extractor::New(ProcessApi(), c.path, 1);
    ASSERT_FALSE(ex.ok());
    const std::string prefix = "sherpa: could not load model " + c.path;
    if (c.library_throws) {
      EXPECT_EQ(ex.error().text().rfind(prefix + ": ", 0), 0u) << ex.error().text();
    } else {
      EXPECT_EQ(ex.error().text(), prefix);
    }
  }
}

}  // namespace
}  // namespace sherpa
