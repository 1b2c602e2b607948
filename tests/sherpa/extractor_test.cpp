// The extractor driven through an Api of fake C functions: call order,
// the config record, every failure path and the lock. Nothing is loaded in
// this program, so the process-wide Api stays unbound.
#include "sherpa/extractor.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sherpa/api.h"

namespace sherpa {
namespace {

// Distinct fake handle values; the fake only stores and compares them, so tests can tell which
// handle each call received.
const void* const kExtractor = reinterpret_cast<const void*>(uintptr_t{0xE0E0});
const void* const kStream = reinterpret_cast<const void*>(uintptr_t{0x5050});

// What the fake library was asked and what it answers. One per test.
struct Fake {
  std::mutex mu;  // the calls may come from several threads
  // Names of the fake calls in the order made, such as "create" and "dim".
  std::vector<std::string> calls;

  // Answers.
  const void* create_result = kExtractor;
  int32_t dim = 4;
  const void* stream_result = kStream;
  // is_ready's answer; 0 makes Embed report ErrTooShort.
  int32_t ready = 1;
  // The buffer compute_embedding returns; its data pointer is what destroy_embedding must get
  // back.
  std::vector<float> embedding = {0.25f, -1.5f, 3.0f, 1e-3f};
  bool null_embedding = false;
  std::string throw_in;    // the call (by name) that throws
  // Throw an int instead of std::runtime_error, to reach the catch-all path.
  bool throw_non_std = false;
  bool slow = false;       // widen the window in which calls could overlap

  // Observations.
  std::string model;
  std::string provider;
  int32_t num_threads = -99;
  int32_t debug = -99;
  int32_t raw_threads = -99, raw_debug = -99;  // read at the fixed offsets
  int32_t rate = 0;
  const float* samples = nullptr;
  int32_t n = 0;
  std::vector<const void*> handles;  // every extractor/stream handle passed in
  const float* destroyed_embedding = nullptr;
  // Streams open now: raised in create_stream, lowered in destroy_stream.
  std::atomic<int> in_flight{0};
  // Set when a stream is made while another is still open, meaning two Embeds overlapped.
  std::atomic<bool> overlapped{false};
  // Set when destroy_extractor runs while a stream is open.
  std::atomic<bool> destroyed_while_running{false};
};
// The Api entries are captureless lambdas, so they reach the test's state only through this
// global.
Fake* fake = nullptr;

// The call is logged before any throw, so a throwing call still appears in calls.
void record(const char* name) {
  {
    std::lock_guard<std::mutex> lock(fake->mu);
    fake->calls.push_back(name);
  }
  if (fake->throw_in == name) {
    if (fake->throw_non_std) throw 42;
    throw std::runtime_error("boom");
  }
}

// Records a handle passed to the fake, in call order.
void seen(const void* h) {
  std::lock_guard<std::mutex> lock(fake->mu);
  fake->handles.push_back(h);
}

Api FakeApi() {
  Api api;
  api.create_extractor = [](const ExtractorConfig* c) -> ExtractorHandle {
    fake->model = c->model;
    fake->provider = c->provider;
    fake->num_threads = c->num_threads;
    fake->debug = c->debug;
    // Reads the record at byte offsets 8 and 12 as well, so a change of field order or padding in
    // ExtractorConfig is caught even when the named fields agree.
    std::memcpy(&fake->raw_threads, reinterpret_cast<const char*>(c) + 8, 4);
    std::memcpy(&fake->raw_debug, reinterpret_cast<const char*>(c) + 12, 4);
    record("create");
    return fake->create_result;
  };
  api.destroy_extractor = [](ExtractorHandle h) {
    seen(h);
    if (fake->in_flight.load() != 0) fake->destroyed_while_running = true;
    record("destroy_extractor");
  };
  api.dim = [](ExtractorHandle h) {
    seen(h);
    record("dim");
    return fake->dim;
  };
  api.create_stream = [](ExtractorHandle h) -> StreamHandle {
    seen(h);
    record("create_stream");
    // fetch_add returns the previous count, so nonzero means another stream was still open.
    if (fake->in_flight.fetch_add(1) != 0) fake->overlapped = true;
    return fake->stream_result;
  };
  api.destroy_stream = [](StreamHandle s) {
    seen(s);
    fake->in_flight.fetch_sub(1);
    record("destroy_stream");
  };
  api.accept_waveform = [](StreamHandle s, int32_t rate, const float* x, int32_t n) {
    seen(s);
    fake->rate = rate;
    fake->samples = x;
    fake->n = n;
    record("accept");
    // A 100 µs sleep while the stream is open widens the window for overlap.
    if (fake->slow) std::this_thread::sleep_for(std::chrono::microseconds(100));
  };
  api.input_finished = [](StreamHandle s) {
    seen(s);
    record("finished");
  };
  api.is_ready = [](ExtractorHandle h, StreamHandle s) {
    seen(h);
    seen(s);
    record("is_ready");
    return fake->ready;
  };
  api.compute_embedding = [](ExtractorHandle h, StreamHandle s) -> const float* {
    seen(h);
    seen(s);
    record("compute");
    return fake->null_embedding ? nullptr : fake->embedding.data();
  };
  api.destroy_embedding = [](const float* p) {
    fake->destroyed_embedding = p;
    record("destroy_embedding");
  };
  return api;
}

using Calls = std::vector<std::string>;
// The full sequence of one successful Embed: the embedding is released before the stream.
const Calls kSuccessCalls = {"create_stream", "accept",  "finished",         "is_ready",
                             "compute",       "destroy_embedding", "destroy_stream"};

class ExtractorTest : public ::testing::Test {
 protected:
  // Points the global at this test's own state; cleared afterwards so no later test sees it.
  void SetUp() override { fake = &state_; }
  void TearDown() override { fake = nullptr; }

  // An open extractor with the fake's current answers; the calls New made
  // are forgotten.
  std::unique_ptr<Extractor> Open() {
    auto ex = Extractor::New(api_, "model.onnx", 1);
    EXPECT_TRUE(ex.ok()) << ex.error().text();
    if (!ex.ok()) return nullptr;
    state_.calls.clear();
    state_.handles.clear();
    return std::move(*ex);
  }

  Fake state_;
  const Api api_ = FakeApi();
  // 16000 samples of 0.1, one second at the 16000 rate the tests pass.
  const std::vector<float> clip_ = std::vector<float>(16000, 0.1f);
};

TEST_F(ExtractorTest, NothingLoadedMeansNoExtractor) {
  auto ex = Extractor::New("model.onnx", 2);  // the process-wide Api
  ASSERT_FALSE(ex.ok());
  EXPECT_EQ(ex.error().text(), "sherpa: libraries not loaded");

  Api partial = api_;  // as after a load that stopped at the sixth symbol
  partial.accept_waveform = nullptr;
  // Both an empty Api and one missing a single entry count as not loaded, and neither calls any
  // function.
  for (const Api& api : {Api{}, partial}) {
    auto r = Extractor::New(api, "model.onnx", 2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "sherpa: libraries not loaded");
  }
  EXPECT_TRUE(state_.calls.empty());
}

TEST_F(ExtractorTest, ConfigRecord) {
  struct Case {
    int64_t threads;
    int32_t want;
  };
  // Counts at or below zero, the int64 minimum included, become 1; values up to kMaxThreads pass
  // unchanged into the 32-bit field.
  const Case kCases[] = {{0, 1}, {-3, 1}, {std::numeric_limits<int64_t>::min(), 1}, {1, 1},
                         {4, 4}, {kMaxThreads, kMaxThreads}};
  for (const Case& c : kCases) {
    SCOPED_TRACE("threads " + std::to_string(c.threads));
    state_.calls.clear();
    // Passed as given: not made absolute, not cleaned.
    auto ex = Extractor::New(api_, "./models/../m.onnx", c.threads);
    ASSERT_TRUE(ex.ok()) << ex.error().text();
    EXPECT_EQ(state_.model, "./models/../m.onnx");
    EXPECT_EQ(state_.num_threads, c.want);
    EXPECT_EQ(state_.raw_threads, c.want);
    EXPECT_EQ(state_.debug, 0);
    EXPECT_EQ(state_.raw_debug, 0);
    EXPECT_EQ(state_.provider, "cpu");
    // On success New calls create then dim and nothing else.
    EXPECT_EQ(state_.calls, (Calls{"create", "dim"}));
    EXPECT_EQ((*ex)->Dim(), 4);
  }
}

TEST_F(ExtractorTest, ThreadCountAboveTheMaximumIsRefused) {
  ASSERT_EQ(kMaxThreads, 256);
  // Values from 257 up to the int64 maximum are refused with the number in the message; 2^31 would
  // not even fit the int32 field.
  for (int64_t threads : {int64_t{257}, int64_t{10000}, int64_t{1} << 31,
                          std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(threads);
    const std::string want =
        "sherpa: thread count " + std::to_string(threads) + " too large (at most 256)";
    auto ex = Extractor::New(api_, "m.onnx", threads);
    ASSERT_FALSE(ex.ok());
    EXPECT_EQ(ex.error().text(), want);
    // Before anything else, loading included.
    auto unloaded = Extractor::New("m.onnx", threads);
    ASSERT_FALSE(unloaded.ok());
    EXPECT_EQ(unloaded.error().text(), want);
  }
  EXPECT_TRUE(state_.calls.empty());
}

TEST_F(ExtractorTest, CreateFailureNamesThePath) {
  state_.create_result = nullptr;
  auto ex = Extractor::New(api_, "dir/../no such.onnx", 2);
  ASSERT_FALSE(ex.ok());
  EXPECT_EQ(ex.error().text(), "sherpa: could not load model dir/../no such.onnx");
  // A null handle carries no library message, so the error has no cause.
  EXPECT_TRUE(ex.error().cause().ok());
  EXPECT_EQ(state_.calls, (Calls{"create"}));
}

TEST_F(ExtractorTest, DimensionRange) {
  struct Case {
    int32_t dim;
    bool ok;
  };
  // Accepted dimensions are 1 through 8192; 0, negatives and 8193 are refused.
  const Case kCases[] = {{0, false},    {-1, false},   {8193, false},
                         {std::numeric_limits<int32_t>::min(), false},
                         {1, true},     {192, true},   {8192, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE("dim " + std::to_string(c.dim));
    state_.calls.clear();
    state_.handles.clear();
    state_.dim = c.dim;
    auto ex = Extractor::New(api_, "m.onnx", 1);
    if (c.ok) {
      ASSERT_TRUE(ex.ok()) << ex.error().text();
      EXPECT_EQ((*ex)->Dim(), c.dim);
      EXPECT_EQ(state_.calls, (Calls{"create", "dim"}));
      continue;
    }
    ASSERT_FALSE(ex.ok());
    EXPECT_EQ(ex.error().text(),
              "sherpa: model reports dim " + std::to_string(c.dim) + ", config layout mismatch?");
    // A refused dimension still releases the extractor just made, with the same handle passed to
    // dim and to destroy_extractor.
    EXPECT_EQ(state_.calls, (Calls{"create", "dim", "destroy_extractor"}));
    EXPECT_EQ(state_.handles, (std::vector<const void*>{kExtractor, kExtractor}));
  }
}

TEST_F(ExtractorTest, EmbedCallsInOrderAndCopiesTheBufferExactly) {
  // Values whose bits a careless conversion would change.
  const float kBits[] = {std::numeric_limits<float>::quiet_NaN(), -0.0f,
                         std::numeric_limits<float>::denorm_min(),
                         std::numeric_limits<float>::infinity(), 0.1f};
  state_.dim = 5;
  state_.embedding.assign(std::begin(kBits), std::end(kBits));
  // A NaN carrying extra payload bits, placed first; memcmp below compares those bits too.
  uint32_t payload_nan = 0x7fc01234;
  std::memcpy(&state_.embedding[0], &payload_nan, 4);
  auto ex = Open();
  ASSERT_NE(ex, nullptr);

  auto v = ex->Embed(16000, clip_);
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(state_.calls, kSuccessCalls);
  ASSERT_EQ(v->size(), 5u);
  EXPECT_EQ(std::memcmp(v->data(), state_.embedding.data(), 5 * sizeof(float)), 0);
  // The result is a copy owned by the caller, not the library's buffer, which is released within
  // the same call.
  EXPECT_NE(v->data(), state_.embedding.data());
  // The samples are handed over in place, with their count and the rate.
  EXPECT_EQ(state_.samples, clip_.data());
  EXPECT_EQ(state_.n, 16000);
  EXPECT_EQ(state_.rate, 16000);
  EXPECT_EQ(state_.destroyed_embedding, state_.embedding.data());
  // create_stream, accept, finished, is_ready (2), compute (2), destroy_stream
  EXPECT_EQ(state_.handles, (std::vector<const void*>{kExtractor, kStream, kStream, kExtractor,
                                                      kStream, kExtractor, kStream, kStream}));
}

TEST_F(ExtractorTest, EmbedCopiesDimFloatsWhateverTheClip) {
  state_.dim = 3;
  state_.embedding = {1, 2, 3, 4, 5};  // the library's buffer may be larger
  auto ex = Open();
  ASSERT_NE(ex, nullptr);
  const float one[] = {0.5f};
  // A one-sample clip at 8000 Hz still yields a vector here because the fake reports ready; a
  // short clip is refused through is_ready, not by counting.
  auto v = ex->Embed(8000, one);
  ASSERT_TRUE(v.ok()) << v.error().text();
  // Only dim floats are copied from the larger buffer.
  EXPECT_EQ(*v, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(state_.rate, 8000);
  EXPECT_EQ(state_.n, 1);
}

// The library's array holds what the model produced, which a model with a
// dynamic output can make shorter or longer than its declared dimension.
// The fake's array is a heap block of exactly that many floats.
TEST_F(ExtractorTest, ArrayOfAnotherLengthIsRefused) {
  struct Case {
    int32_t dim;
    size_t floats;
    std::string error;  // "" when the copy goes ahead
  };
  const Case kCases[] = {
      {192, 192, ""},
      {192, 16, "sherpa: model output has fewer than 192 floats"},
      {192, 1, "sherpa: model output has fewer than 192 floats"},
      {192, 256, "sherpa: model output has more than 192 floats"},
      {192, 4096, "sherpa: model output has more than 192 floats"},
      {1, 1, ""},
      {8192, 8192, ""},
      {8192, 4096, "sherpa: model output has fewer than 8192 floats"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.floats) + " floats for dim " + std::to_string(c.dim));
    state_.dim = c.dim;
    state_.embedding.assign(c.floats, 0.5f);
    state_.embedding.shrink_to_fit();
    auto ex = Open();
    ASSERT_NE(ex, nullptr);
    state_.calls.clear();
    state_.destroyed_embedding = nullptr;
    auto v = ex->Embed(16000, clip_);
    // The array is released whatever the verdict.
    EXPECT_EQ(state_.calls, kSuccessCalls);
    EXPECT_EQ(state_.destroyed_embedding, state_.embedding.data());
    if (c.error.empty()) {
      ASSERT_TRUE(v.ok()) << v.error().text();
      EXPECT_EQ(*v, std::vector<float>(static_cast<size_t>(c.dim), 0.5f));
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().text(), c.error);
    }
  }
}

// An empty clip is refused as ErrTooShort before a stream is created.
TEST_F(ExtractorTest, EmptyClipTouchesNothing) {
  auto ex = Open();
  ASSERT_NE(ex, nullptr);
  auto v = ex->Embed(16000, {});
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), ErrTooShort());
  EXPECT_EQ(v.error().text(), "sherpa: clip too short for an embedding");
  EXPECT_TRUE(state_.calls.empty());
}

TEST_F(ExtractorTest, FailuresReleaseTheStreamAndLeaveTheExtractorUsable) {
  struct Case {
    const char* name;
    // Sets up the failure on the fake before Embed runs.
    void (*arrange)(Fake&);
    std::string want_text;  // empty: ErrTooShort itself
    Calls want_calls;
  };
  const Case kCases[] = {
      {"not ready", [](Fake& f) { f.ready = 0; }, "",
       {"create_stream", "accept", "finished", "is_ready", "destroy_stream"}},
      {"null embedding", [](Fake& f) { f.null_embedding = true; },
       "sherpa: compute embedding returned null",
       {"create_stream", "accept", "finished", "is_ready", "compute", "destroy_stream"}},
      {"no stream", [](Fake& f) { f.stream_result = nullptr; }, "sherpa: create stream failed",
       {"create_stream"}},
  };
  auto ex = Open();
  ASSERT_NE(ex, nullptr);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    state_.calls.clear();
    state_.destroyed_embedding = nullptr;
    Fake& f = state_;
    c.arrange(f);
    auto v = ex->Embed(16000, clip_);
    ASSERT_FALSE(v.ok());
    // An empty want_text means the error must equal ErrTooShort: is_ready returning 0 is reported
    // as a too-short clip.
    if (c.want_text.empty()) {
      EXPECT_EQ(v.error(), ErrTooShort());
    } else {
      EXPECT_EQ(v.error().text(), c.want_text);
      EXPECT_FALSE(v.error().Is(ErrTooShort()));
    }
    // Every failure after create_stream still ends with destroy_stream; a null stream ends the
    // call at once.
    EXPECT_EQ(state_.calls, c.want_calls);
    // No embedding is released in these cases, since compute never handed one over.
    EXPECT_EQ(state_.destroyed_embedding, nullptr);

    // Back to a healthy library: the same extractor works.
    state_.ready = 1;
    state_.null_embedding = false;
    state_.stream_result = kStream;
    state_.calls.clear();
    auto again = ex->Embed(16000, clip_);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(state_.calls, kSuccessCalls);
  }
}

// An exception from each library call, std or not, becomes an error naming the symbol; later calls
// are skipped, but destroy_stream still runs once a stream exists.
TEST_F(ExtractorTest, ExceptionsFromTheLibraryBecomeErrors) {
  struct Case {
    const char* call;
    const char* symbol;
    Calls want_calls;
  };
  const Case kCases[] = {
      {"create_stream", kSymCreateStream, {"create_stream"}},
      {"accept", kSymAcceptWaveform, {"create_stream", "accept", "destroy_stream"}},
      {"finished", kSymInputFinished, {"create_stream", "accept", "finished", "destroy_stream"}},
      {"is_ready", kSymIsReady,
       {"create_stream", "accept", "finished", "is_ready", "destroy_stream"}},
      {"compute", kSymComputeEmbedding,
       {"create_stream", "accept", "finished", "is_ready", "compute", "destroy_stream"}},
      {"destroy_embedding", kSymDestroyEmbedding, kSuccessCalls},
      {"destroy_stream", kSymDestroyStream, kSuccessCalls},
  };
  auto ex = Open();
  ASSERT_NE(ex, nullptr);
  for (bool non_std : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.call) + (non_std ? " (non-std)" : ""));
      state_.calls.clear();
      state_.throw_in = c.call;
      state_.throw_non_std = non_std;
      // Zeroed so each case starts with no open stream, whatever the previous case left.
      state_.in_flight = 0;
      auto v = ex->Embed(16000, clip_);
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().text(),
                std::string("sherpa: ") + c.symbol + ": " + (non_std ? "unknown exception" : "boom"));
      EXPECT_EQ(state_.calls, c.want_calls);
    }
  }
  // With nothing thrown, the same extractor completes a normal run.
  state_.throw_in.clear();
  state_.calls.clear();
  auto v = ex->Embed(16000, clip_);
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(state_.calls, kSuccessCalls);
}

TEST_F(ExtractorTest, ExceptionsDuringCreation) {
  state_.throw_in = "create";
  auto ex = Extractor::New(api_, "bad.onnx", 1);
  ASSERT_FALSE(ex.ok());
  // A throw in create is reported like a null return, with the exception text appended.
  EXPECT_EQ(ex.error().text(), "sherpa: could not load model bad.onnx: boom");
  EXPECT_EQ(state_.calls, (Calls{"create"}));

  state_.calls.clear();
  state_.throw_in = "dim";
  ex = Extractor::New(api_, "bad.onnx", 1);
  ASSERT_FALSE(ex.ok());
  EXPECT_EQ(ex.error().text(), std::string("sherpa: ") + kSymDim + ": boom");
  // A throw in dim is reported under the dim symbol, and the extractor just made is still
  // released.
  EXPECT_EQ(state_.calls, (Calls{"create", "dim", "destroy_extractor"}));
}

TEST_F(ExtractorTest, CloseReleasesOnce) {
  auto ex = Open();
  ASSERT_NE(ex, nullptr);
  // The second Close does nothing: the library sees one destroy_extractor.
  ex->Close();
  ex->Close();
  EXPECT_EQ(state_.calls, (Calls{"destroy_extractor"}));
  EXPECT_EQ(state_.handles, (std::vector<const void*>{kExtractor}));

  // After Close the handle is never given to the library again.
  state_.calls.clear();
  auto v = ex->Embed(16000, clip_);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().text(), "sherpa: extractor is closed");
  // Destroying a closed extractor makes no further call.
  ex.reset();
  EXPECT_TRUE(state_.calls.empty());

  // The destructor alone closes too.
  ex = Open();
  ASSERT_NE(ex, nullptr);
  // Resetting an open extractor calls destroy_extractor once.
  ex.reset();
  EXPECT_EQ(state_.calls, (Calls{"destroy_extractor"}));
}

TEST_F(ExtractorTest, CloseSwallowsALibraryException) {
  auto ex = Open();
  ASSERT_NE(ex, nullptr);
  // Close must not let this throw escape, and the extractor must count as closed afterwards.
  state_.throw_in = "destroy_extractor";
  ex->Close();
  ex->Close();
  EXPECT_EQ(state_.calls, (Calls{"destroy_extractor"}));
  auto v = ex->Embed(16000, clip_);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().text(), "sherpa: extractor is closed");
}

TEST_F(ExtractorTest, ArgumentsThe32BitLibraryCannotTake) {
  auto ex = Open();
  ASSERT_NE(ex, nullptr);
  // A rate of 0, a negative rate and 2^31 (past int32) are all refused before any library call.
  for (int64_t rate : {int64_t{0}, int64_t{-16000}, int64_t{1} << 31}) {
    SCOPED_TRACE(rate);
    auto v = ex->Embed(rate, clip_);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().text(), "sherpa: sample rate " + std::to_string(rate) + " out of range");
  }
  EXPECT_TRUE(state_.calls.empty());

  // 2^31 floats of address space (zero pages, never touched) to describe
  // clips at and just past the largest count the library can be given.
  const size_t max_count = std::numeric_limits<int32_t>::max();
  // 2^31 × 4 bytes = 8 GiB of read-only anonymous mapping with MAP_NORESERVE, so nothing is
  // committed; the fake only records the pointer.
  const size_t bytes = (max_count + 1) * sizeof(float);
  void* mem = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  const auto* base = static_cast<const float*>(mem);
  // One past the int32 maximum is refused before a stream is made.
  auto too_long = ex->Embed(16000, std::span<const float>(base, max_count + 1));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().text(),
            "sherpa: clip of 2147483648 samples is too long (at most 2147483647)");
  EXPECT_TRUE(state_.calls.empty());

  // Exactly INT32_MAX samples is accepted and passed on as the count with the same pointer.
  auto longest = ex->Embed(16000, std::span<const float>(base, max_count));
  EXPECT_TRUE(longest.ok()) << longest.error().text();
  EXPECT_EQ(state_.n, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(state_.samples, base);
  munmap(mem, bytes);
}

// Four threads of 100 Embeds each with a slow accept; the fake flags any moment two streams are
// open, so a pass means Embed holds its lock for the whole life of a stream.
TEST_F(ExtractorTest, ConcurrentCallsRunOneAtATime) {
  auto ex = Open();
  ASSERT_NE(ex, nullptr);
  state_.slow = true;
  constexpr int kThreads = 4, kRuns = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRuns; ++i) {
        if (!ex->Embed(16000, clip_).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(state_.overlapped.load());

  // A Close racing with Embeds waits for the running one; every thread
  // then finds the extractor closed.
  threads.clear();
  std::atomic<int> saw_closed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        auto v = ex->Embed(16000, clip_);
        if (!v.ok()) {
          if (v.error().text() == "sherpa: extractor is closed") ++saw_closed;
          return;
        }
      }
    });
  }
  // Close races the loops; each thread stops at its first failure, which must be the closed error.
  ex->Close();
  for (auto& t : threads) t.join();
  EXPECT_FALSE(state_.destroyed_while_running.load());
  EXPECT_EQ(saw_closed.load(), kThreads);
}

}  // namespace
// A run on a long clip leaves ONNX Runtime's arena at that run's size for
// the life of the session, so the C extractor is made anew after it (the
// new one first, so a failure keeps the old); shorter runs keep theirs.
TEST_F(ExtractorTest, RenewedAfterLongClips) {
  auto ex = Open();
  ASSERT_NE(ex, nullptr);
  // kRenewAfterSamples − 1 is the longest clip that keeps the current extractor;
  // kRenewAfterSamples triggers renewal.
  const std::vector<float> shorter(Extractor::kRenewAfterSamples - 1, 0.1f);
  const std::vector<float> longer(Extractor::kRenewAfterSamples, 0.1f);
  ASSERT_TRUE(ex->Embed(16000, shorter).ok());
  EXPECT_EQ(state_.calls, kSuccessCalls);

  state_.calls.clear();
  base::Result<std::vector<float>> r = ex->Embed(16000, longer);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The result comes from the run before renewal, so it equals the fake's embedding.
  EXPECT_EQ(*r, state_.embedding);
  Calls renewed = kSuccessCalls;
  for (const char* c : {"create", "dim", "destroy_extractor"}) renewed.push_back(c);
  // Renewal follows the successful run: create and dim for the new extractor, then
  // destroy_extractor for the old one.
  EXPECT_EQ(state_.calls, renewed);

  // A new one that cannot be made, or reports another dimension, leaves
  // the old one in use.
  state_.calls.clear();
  // create returns null: the old extractor stays in use and the run's result is still returned.
  state_.create_result = nullptr;
  ASSERT_TRUE(ex->Embed(16000, longer).ok());
  Calls kept = kSuccessCalls;
  kept.push_back("create");
  EXPECT_EQ(state_.calls, kept);
  state_.calls.clear();
  state_.create_result = kExtractor;
  // Dimension 5 differs from the current 4, so the new extractor is destroyed and the old one
  // kept.
  state_.dim = 5;
  ASSERT_TRUE(ex->Embed(16000, longer).ok());
  kept.push_back("dim");
  kept.push_back("destroy_extractor");
  EXPECT_EQ(state_.calls, kept);
  // With the dimension back to 4, a 16000-sample clip runs on the kept extractor with no renewal.
  state_.dim = 4;
  state_.calls.clear();
  EXPECT_TRUE(ex->Embed(16000, clip_).ok());
  EXPECT_EQ(state_.calls, kSuccessCalls);
}

}  // namespace sherpa
