/*
 * Hands out model lanes to runs in arrival order. Acquire queues a Waiter, dispatchLocked grants
 * free lanes to waiters front to back under mu_, and the returned Turn gives its lane back through
 * release when it is destroyed or overwritten. Long runs are counted and held back once longCap()
 * of them run, without blocking the short runs queued behind them. The optional observer hears
 * queue depth, wait time and run time, always with mu_ unlocked.
 */
#include "speaker/model_lanes.h"

#include <algorithm>
#include <utility>

namespace speaker {

base::Error Canceled(const char* what) { return base::Error::Context(what, base::ErrCanceled()); }

ModelLanes::Turn::Turn(ModelLanes* owner, int lane, bool long_run)
    : owner_(owner), lane_(lane), long_run_(long_run), since_(std::chrono::steady_clock::now()) {}

// The moved-from Turn loses its owner, so its destructor frees nothing and each lane is released
// once.
ModelLanes::Turn::Turn(Turn&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), lane_(o.lane_), long_run_(o.long_run_), since_(o.since_) {}

ModelLanes::Turn& ModelLanes::Turn::operator=(Turn&& o) noexcept {
  if (this != &o) {
    // Frees any lane this Turn already holds before taking over o's.
    release();
    owner_ = std::exchange(o.owner_, nullptr);
    lane_ = o.lane_;
    long_run_ = o.long_run_;
    since_ = o.since_;
  }
  return *this;
}

ModelLanes::Turn::~Turn() { release(); }

void ModelLanes::Turn::release() {
  if (owner_ == nullptr) return;
  std::exchange(owner_, nullptr)->release(lane_, long_run_, std::chrono::steady_clock::now() - since_);
}

ModelLanes::ModelLanes(int lanes, LaneObserver* observer)
    : observer_(observer), busy_(static_cast<size_t>(std::max(1, lanes)), 0) {}

void ModelLanes::dispatchLocked() {
  for (Waiter* w : queue_) {
    const auto free_lane = std::find(busy_.begin(), busy_.end(), 0);
    if (free_lane == busy_.end()) break;
    // A long run that may not go now keeps its place; those behind it
    // may still take the free lane.
    if (w->long_run && long_running_ >= longCap()) continue;
    *free_lane = 1;
    w->granted = static_cast<int>(free_lane - busy_.begin());
    if (w->long_run) ++long_running_;
  }
  // Granted waiters leave the queue; their threads see granted when woken.
  std::erase_if(queue_, [](const Waiter* w) { return w->granted >= 0; });
}

base::Result<ModelLanes::Turn> ModelLanes::Acquire(const base::Context* cancel, Size size) {
  if (cancel != nullptr && cancel->Done()) return Canceled("waiting for the model");
  const auto start = std::chrono::steady_clock::now();
  Waiter me{0, size == Size::kLong};
  int64_t depth = 0;
  {
    std::unique_lock<std::mutex> lock(mu_);
    me.ticket = next_ticket_++;
    queue_.push_back(&me);
    dispatchLocked();
    if (me.granted < 0) {
      depth = static_cast<int64_t>(queue_.size());
      lock.unlock();
      if (observer_) observer_->QueueDepth(depth);
      lock.lock();
    }
    while (me.granted < 0) {
      // Wakes at least every kCancelPoll to look at cancel; a grant wakes it sooner through
      // notify_all.
      granted_.wait_for(lock, kCancelPoll, [&] { return me.granted >= 0; });
      // A grant that lands together with cancellation wins, and the run goes ahead.
      if (me.granted >= 0 || cancel == nullptr || !cancel->Done()) continue;
      std::erase(queue_, &me);
      // Someone behind may go now (a short run behind this long one).
      dispatchLocked();
      depth = static_cast<int64_t>(queue_.size());
      lock.unlock();
      // That dispatch may have granted others, whose threads must wake.
      granted_.notify_all();
      if (observer_) observer_->QueueDepth(depth);
      return Canceled("waiting for the model");
    }
    depth = static_cast<int64_t>(queue_.size());
  }
  if (observer_) {
    observer_->QueueDepth(depth);
    observer_->Waited(std::chrono::steady_clock::now() - start);
  }
  return Turn(this, me.granted, me.long_run);
}

void ModelLanes::release(int lane, bool long_run, std::chrono::steady_clock::duration ran) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    busy_[static_cast<size_t>(lane)] = 0;
    if (long_run) --long_running_;
    // The freed lane goes straight to the next eligible waiter.
    dispatchLocked();
  }
  granted_.notify_all();
  if (observer_) observer_->Ran(ran);
}

int64_t ModelLanes::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int64_t>(queue_.size());
}

}  // namespace speaker
