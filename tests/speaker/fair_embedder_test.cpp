// Callers of a FairEmbedder take turns a run at a time, in the order they
// asked: a request with one run waits for one run of each request ahead
// of it, never for whole requests.
#include "speaker/fair_embedder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace speaker {
namespace {

using namespace std::chrono_literals;

// A model whose runs end only when the test lets them: it records each
// run's caller (the length of the samples it was given) and holds it.
class GatedEmbedder : public Embedder {
 public:
  int64_t Dim() const override { return 1; }
  base::Result<std::vector<float>> Embed(int64_t, std::span<const float> samples) override {
    std::unique_lock<std::mutex> lock(mu_);
    order_.push_back(samples.size());
    changed_.notify_all();
    changed_.wait(lock, [&] { return permits_ > 0; });
    --permits_;
    if (samples.size() == kFailing) return base::Error::New("model failed");
    return std::vector<float>{1.0f};
  }

  // Lets the run in progress end.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    ++permits_;
    changed_.notify_all();
  }

  // Waits until `runs` runs have started and `fair` has `waiting` calls
  // waiting for their turn; false if that never comes (a failure, not a
  // measurement: the state is reached at once when the order is right).
  bool Settle(const FairEmbedder& fair, size_t runs, int64_t waiting) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (order_.size() == runs && fair.Waiting() == waiting) return true;
        if (order_.size() > runs) return false;
        changed_.wait_for(lock, 1ms);
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
  }

  std::vector<size_t> order() {
    std::lock_guard<std::mutex> lock(mu_);
    return order_;
  }

  static constexpr size_t kFailing = 99;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<size_t> order_;
  int permits_ = 0;
};

// Three long requests of three runs each are in progress when a short one
// of a single run arrives: it runs after one run of each, then the long
// ones go on taking turns.
TEST(FairEmbedder, RequestsTakeTurnsARunAtATime) {
  GatedEmbedder model;
  FairEmbedder fair(&model);
  EXPECT_EQ(fair.Dim(), 1);
  // A request, by the length of the samples it hands over: its runs one
  // after another, as the engine's window walk makes them.
  const auto request = [&fair](size_t id, int runs) {
    return std::thread([&fair, id, runs] {
      const std::vector<float> samples(id, 0.0f);
      for (int i = 0; i < runs; ++i) {
        base::Result<std::vector<float>> r = fair.Embed(16000, samples);
        EXPECT_TRUE(r.ok());
      }
    });
  };
  std::vector<std::thread> threads;
  threads.push_back(request(1, 3));
  ASSERT_TRUE(model.Settle(fair, 1, 0));
  threads.push_back(request(2, 3));
  ASSERT_TRUE(model.Settle(fair, 1, 1));
  threads.push_back(request(3, 3));
  ASSERT_TRUE(model.Settle(fair, 1, 2));
  threads.push_back(request(9, 1));  // the short one
  ASSERT_TRUE(model.Settle(fair, 1, 3));

  const std::vector<size_t> kOrder = {1, 2, 3, 9, 1, 2, 3, 1, 2, 3};
  // The calls waiting while each run is in progress: every request with a
  // run still to make has asked for it.
  const int64_t kWaiting[] = {3, 3, 3, 3, 2, 2, 2, 2, 1, 0};
  for (size_t run = 1; run < kOrder.size(); ++run) {
    model.Release();
    ASSERT_TRUE(model.Settle(fair, run + 1, kWaiting[run])) << "run " << run;
  }
  model.Release();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(model.order(), kOrder);
  EXPECT_EQ(fair.Waiting(), 0);
}

// A failing run hands the turn on like any other, and its error comes
// back unchanged.
TEST(FairEmbedder, FailuresPassThroughAndHandTheTurnOn) {
  GatedEmbedder model;
  FairEmbedder fair(&model);
  base::Result<std::vector<float>> failed = std::vector<float>{};
  std::thread first([&] { failed = fair.Embed(16000, std::vector<float>(GatedEmbedder::kFailing, 0.0f)); });
  ASSERT_TRUE(model.Settle(fair, 1, 0));
  base::Result<std::vector<float>> next = base::Error::New("not run");
  std::thread second([&] { next = fair.Embed(16000, std::vector<float>(5, 0.0f)); });
  ASSERT_TRUE(model.Settle(fair, 1, 1));
  model.Release();
  ASSERT_TRUE(model.Settle(fair, 2, 0));
  model.Release();
  first.join();
  second.join();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "model failed");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, std::vector<float>{1.0f});
}

}  // namespace
}  // namespace speaker
