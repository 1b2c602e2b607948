// What `tindrel embed` prints must be, bit for bit, the library's own output
// for the same samples, normalised: nothing lost in decoding, calling or
// printing.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs.h"
#include "sherpa/api.h"
#include "sherpa/loader.h"
#include "speaker/scoring.h"
#include "speaker/wav.h"
#include "support/run.h"

namespace {

using testing_support::Fixture;

// The raw call sequence, with no tindrel code between us and the library.
std::vector<float> libraryEmbedding(const std::vector<float>& samples, int threads) {
  // Calls the library in this order: create the extractor, open a stream, feed the samples at
  // 16000 Hz, mark input finished, check readiness, compute, then destroy the embedding, stream
  // and extractor. ProcessApi is used only after the test has asserted that sherpa::Load
  // succeeded.
  const sherpa::Api& api = sherpa::ProcessApi();
  const std::string model = testing_support::ModelDir() + "/" + testing_support::kModelName;
  sherpa::ExtractorConfig config;
  config.model = model.c_str();
  config.num_threads = threads;
  config.provider = "cpu";
  auto ex = api.create_extractor(&config);
  EXPECT_NE(ex, nullptr);
  const int dim = api.dim(ex);
  auto stream = api.create_stream(ex);
  api.accept_waveform(stream, 16000, samples.data(), static_cast<int32_t>(samples.size()));
  api.input_finished(stream);
  EXPECT_NE(api.is_ready(ex, stream), 0);
  const float* raw = api.compute_embedding(ex, stream);
  // The dim floats are copied out before destroy_embedding is given the pointer, so the returned
  // vector does not depend on the library's buffer.
  std::vector<float> v(raw, raw + dim);
  api.destroy_embedding(raw);
  api.destroy_stream(stream);
  api.destroy_extractor(ex);
  return v;
}

// Parses the numbers between "embedding":[ and the next ']'. For "[0.6,0.8]", strtof reads 0.6 and
// stops at the comma, p steps past it, 0.8 is read next, and p then lands past the ']', which ends
// the loop.
std::vector<float> printedEmbedding(const std::string& json) {
  const std::string open = "\"embedding\":[";
  size_t start = json.find(open);
  EXPECT_NE(start, std::string::npos) << json;
  start += open.size();
  const size_t end = json.find(']', start);
  std::vector<float> v;
  const char* p = json.c_str() + start;
  while (p < json.c_str() + end) {
    char* next;
    v.push_back(std::strtof(p, &next));
    p = next + 1;  // past the comma
  }
  return v;
}

TEST(Fidelity, PrintedVectorIsTheLibrarysOutputNormalised) {
  ASSERT_TRUE(sherpa::Load(testing_support::RuntimeDir()).ok());
  for (const char* clip : {"male_1.wav", "female_2.wav"}) {
    SCOPED_TRACE(clip);
    auto bytes = base::ReadFile(Fixture(clip), size_t{1} << 30);
    ASSERT_TRUE(bytes.ok());
    auto samples = speaker::ReadWAV(bytes->span());
    ASSERT_TRUE(samples.ok());
    std::vector<float> want = libraryEmbedding(*samples, 2);
    ASSERT_EQ(want.size(), 192u);
    // Normalize works in place, so want becomes the library's vector normalised, the value the
    // printed one must match.
    ASSERT_TRUE(speaker::Normalize(want));
    EXPECT_EQ(libraryEmbedding(*samples, 1), libraryEmbedding(*samples, 2));

    for (const char* threads : {"1", "2"}) {
      auto o = testing_support::RunTindrel({"embed", Fixture(clip), "--threads", threads, "--model-dir",
                                     testing_support::ModelDir(), "--runtime-dir", testing_support::RuntimeDir()});
      ASSERT_EQ(o.status, 0) << o.err;
      std::vector<float> got = printedEmbedding(o.out);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        // Comparing bit patterns rather than floats means a printing round-off, or 0.0 against
        // -0.0, fails the test.
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i])) << "component " << i;
      }
    }
  }
}

}  // namespace
