// The model's lanes: runs go in the order they asked, as many at once as
// there are lanes; a long run never takes the last lane; a cancelled run
// leaves the queue, and a cancelled request makes no more runs.
#include "speaker/model_lanes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "speaker/lane_embedder.h"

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
    ++running_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return permits_ > 0; });
    --permits_;
    --running_;
    changed_.notify_all();
    if (samples.size() == kFailing) return base::Error::New("model failed");
    return std::vector<float>{1.0f};
  }

  // Lets one run in progress end.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    ++permits_;
    changed_.notify_all();
  }

  // Waits until `runs` runs have started, `running` are in progress and
  // `waiting()` says `queued`; false if that never comes (a failure, not a
  // measurement: the state is reached at once when the order is right).
  bool Settle(size_t runs, int running, const std::function<int64_t()>& waiting, int64_t queued) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (order_.size() == runs && running_ == running && waiting() == queued) return true;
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
  int running_ = 0;
};

// Three long requests of three runs each are in progress when a short one
// of a single run arrives: on one lane it runs after one run of each, then
// the long ones go on taking turns.
TEST(ModelLanes, RequestsTakeTurnsARunAtATime) {
  GatedEmbedder model;
  ModelLanes lanes(1);
  LaneEmbedder shared(&lanes, {&model});
  EXPECT_EQ(shared.Dim(), 1);
  const auto waiting = [&] { return lanes.Waiting(); };
  // A request, by the length of the samples it hands over: its runs one
  // after another, as the engine's window walk makes them.
  const auto request = [&shared](size_t id, int runs) {
    return std::thread([&shared, id, runs] {
      const std::vector<float> samples(id, 0.0f);
      for (int i = 0; i < runs; ++i) {
        base::Result<std::vector<float>> r = shared.Embed(16000, samples);
        EXPECT_TRUE(r.ok());
      }
    });
  };
  std::vector<std::thread> threads;
  threads.push_back(request(1, 3));
  ASSERT_TRUE(model.Settle(1, 1, waiting, 0));
  threads.push_back(request(2, 3));
  ASSERT_TRUE(model.Settle(1, 1, waiting, 1));
  threads.push_back(request(3, 3));
  ASSERT_TRUE(model.Settle(1, 1, waiting, 2));
  threads.push_back(request(9, 1));  // the short one
  ASSERT_TRUE(model.Settle(1, 1, waiting, 3));

  const std::vector<size_t> kOrder = {1, 2, 3, 9, 1, 2, 3, 1, 2, 3};
  // The calls waiting while each run is in progress: every request with a
  // run still to make has asked for it.
  const int64_t kWaiting[] = {3, 3, 3, 3, 2, 2, 2, 2, 1, 0};
  for (size_t run = 1; run < kOrder.size(); ++run) {
    model.Release();
    ASSERT_TRUE(model.Settle(run + 1, 1, waiting, kWaiting[run])) << "run " << run;
  }
  model.Release();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(model.order(), kOrder);
  EXPECT_EQ(lanes.Waiting(), 0);
}

// A failing run hands the lane on like any other, and its error comes
// back unchanged.
TEST(ModelLanes, FailuresPassThroughAndHandTheLaneOn) {
  GatedEmbedder model;
  ModelLanes lanes(1);
  LaneEmbedder shared(&lanes, {&model});
  const auto waiting = [&] { return lanes.Waiting(); };
  base::Result<std::vector<float>> failed = std::vector<float>{};
  std::thread first([&] { failed = shared.Embed(16000, std::vector<float>(GatedEmbedder::kFailing, 0.0f)); });
  ASSERT_TRUE(model.Settle(1, 1, waiting, 0));
  base::Result<std::vector<float>> next = base::Error::New("not run");
  std::thread second([&] { next = shared.Embed(16000, std::vector<float>(5, 0.0f)); });
  ASSERT_TRUE(model.Settle(1, 1, waiting, 1));
  model.Release();
  ASSERT_TRUE(model.Settle(2, 1, waiting, 0));
  model.Release();
  first.join();
  second.join();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "model failed");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, std::vector<float>{1.0f});
}

// Two lanes run two requests' runs at once, each on its own instance; a
// third waits for the first lane to come free.
TEST(ModelLanes, EveryLaneRuns) {
  GatedEmbedder a, b;
  ModelLanes lanes(2);
  LaneEmbedder shared(&lanes, {&a, &b});
  const auto waiting = [&] { return lanes.Waiting(); };
  std::vector<std::thread> threads;
  for (size_t id : {1, 2, 3}) {
    threads.emplace_back([&shared, id] { EXPECT_TRUE(shared.Embed(16000, std::vector<float>(id, 0.0f)).ok()); });
    if (id < 3) {
      ASSERT_TRUE(a.Settle(1, 1, waiting, 0));
    }
    if (id == 2) {
      ASSERT_TRUE(b.Settle(1, 1, waiting, 0));
    }
  }
  ASSERT_TRUE(b.Settle(1, 1, waiting, 1));  // the third waits, both lanes busy
  b.Release();
  ASSERT_TRUE(b.Settle(2, 1, waiting, 0));  // and takes the lane freed
  EXPECT_EQ(b.order(), (std::vector<size_t>{2, 3}));
  a.Release();
  b.Release();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(a.order(), std::vector<size_t>{1});
}

// With one long run going, a second long run may not take the last lane:
// it keeps its place in the queue, and a short run that asked after it
// goes past it into the free lane. When the first long run ends, the
// waiting one gets its lane.
TEST(ModelLanes, ALongRunNeverTakesTheLastLane) {
  GatedEmbedder a, b;
  ModelLanes lanes(2);
  LaneEmbedder shared(&lanes, {&a, &b});
  const auto waiting = [&] { return lanes.Waiting(); };
  const size_t kLong = kLongRunSamples + 1;
  std::vector<std::thread> threads;
  const auto send = [&](size_t n) {
    threads.emplace_back([&shared, n] { EXPECT_TRUE(shared.Embed(16000, std::vector<float>(n, 0.0f)).ok()); });
  };
  send(kLong);
  ASSERT_TRUE(a.Settle(1, 1, waiting, 0));
  send(kLong + 1);
  ASSERT_TRUE(b.Settle(0, 0, waiting, 1));  // lane b is free, yet the long run waits
  send(7);
  ASSERT_TRUE(b.Settle(1, 1, waiting, 1));  // the short one took it
  EXPECT_EQ(b.order(), std::vector<size_t>{7});
  b.Release();
  ASSERT_TRUE(b.Settle(1, 0, waiting, 1));  // lane b free again; still no second long run
  a.Release();
  // The first long run ended: the second takes a lane.
  const auto started = [&] { return a.order().size() + b.order().size(); };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (started() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(started(), 3u);
  EXPECT_EQ(lanes.Waiting(), 0);
  a.Release();
  b.Release();
  for (std::thread& t : threads) t.join();
}

// A run waiting for a lane leaves the queue when its Context is cancelled,
// failing with ErrCanceled; the model never sees it.
TEST(ModelLanes, ACancelledRunLeavesTheQueue) {
  GatedEmbedder model;
  ModelLanes lanes(1);
  LaneEmbedder shared(&lanes, {&model});
  const auto waiting = [&] { return lanes.Waiting(); };
  std::thread first([&] { EXPECT_TRUE(shared.Embed(16000, std::vector<float>(1, 0.0f)).ok()); });
  ASSERT_TRUE(model.Settle(1, 1, waiting, 0));
  base::Context ctx;
  base::Result<std::vector<float>> r = std::vector<float>{};
  std::thread second([&] { r = shared.EmbedUntil(16000, std::vector<float>(2, 0.0f), &ctx); });
  ASSERT_TRUE(model.Settle(1, 1, waiting, 1));
  ctx.Cancel();
  second.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::ErrCanceled())) << r.error().text();
  EXPECT_EQ(lanes.Waiting(), 0);
  model.Release();
  first.join();
  EXPECT_EQ(model.order(), std::vector<size_t>{1});
}

// A request cancelled part-way through its windows makes no run after the
// one in progress, and its walk fails with ErrCanceled.
TEST(ModelLanes, ACancelledRequestStopsItsRuns) {
  GatedEmbedder model;
  ModelLanes lanes(2);
  LaneEmbedder shared(&lanes, {&model, &model});
  const auto waiting = [&] { return lanes.Waiting(); };
  base::Context ctx;
  CancelableEmbedder mine(&shared, &ctx);
  const Engine engine{"test", &mine};
  const std::vector<float> samples(20 * SampleRate, 0.5f);  // 20 one-second windows
  base::Result<std::vector<Window>> r = std::vector<Window>{};
  std::thread walk([&] { r = engine.Windows(samples, 1, 1, 1, 0); });
  for (size_t run = 1; run <= 3; ++run) {
    ASSERT_TRUE(model.Settle(run, 1, waiting, 0));
    model.Release();
  }
  ASSERT_TRUE(model.Settle(4, 1, waiting, 0));
  ctx.Cancel();
  model.Release();  // the run in progress ends; no other starts
  walk.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::ErrCanceled())) << r.error().text();
  EXPECT_EQ(model.order().size(), 4u);
}

}  // namespace
}  // namespace speaker
