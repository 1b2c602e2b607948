// ModelLanes: the turns every request takes on the server's model.
//
// The server runs as many model runs at once as it has lanes (one per
// core, each lane with a model instance of its own), and the runs waiting
// for a lane are served in the order they asked, first come first served.
// A request makes its runs one after another (a window at a time, a chunk
// of speech detection at a time), so the requests in progress take turns a
// run at a time: a request that needs one run waits for at most one run of
// each request ahead of it, never for whole requests. (A plain mutex gives
// no such promise: the thread that just let it go may well take it again
// at once.)
//
// One run is the unit, and a run cannot be split: a whole-clip embedding
// of hours is one run of many seconds. Such a long run (Size::kLong) never
// takes the last lane: at most lanes - 1 long runs go at once (one, with a
// single lane), so short runs always have a lane to move through. A long
// run at the head of the queue that must wait for that reason keeps its
// place; the short runs behind it go past it into the free lane.
//
// A wait ends early when the caller's Context is cancelled: the run leaves
// the queue at once (within kCancelPoll) and Acquire fails with an error
// wrapping base::ErrCanceled().
//
//   speaker::ModelLanes lanes(2);
//   base::Result<ModelLanes::Turn> turn = lanes.Acquire(&ctx, ModelLanes::Size::kShort);
//   if (!turn.ok()) return turn.error();
//   run on model instance turn->lane();   // the lane is free again when `turn` goes
//
// Thread safety: every member may be called from any thread; a Turn
// belongs to the thread that holds it. The lanes must outlive every Turn.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace speaker {

// What the lanes report, for the server's metrics. Called without the
// lanes' lock held, from the thread of the run concerned.
class LaneObserver {
 public:
  virtual ~LaneObserver() = default;
  // The number of runs waiting for a lane changed to `waiting`.
  virtual void QueueDepth(int64_t waiting) = 0;
  // A run got its lane after waiting `waited` (also a run that got one at
  // once).
  virtual void Waited(std::chrono::steady_clock::duration waited) = 0;
  // A run held its lane for `ran`.
  virtual void Ran(std::chrono::steady_clock::duration ran) = 0;
};

class ModelLanes {
 public:
  // How often a waiting run looks at its Context.
  static constexpr std::chrono::milliseconds kCancelPoll{50};

  enum class Size {
    kShort,  // a window, a chunk: any free lane
    kLong,   // a run of many seconds: never the last free lane
  };

  // A lane held by one run; it is free again when the Turn ends. Move-only.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& o) noexcept;
    Turn& operator=(Turn&& o) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

    // Which lane, 0 to lanes() - 1: the model instance to run on.
    int lane() const { return lane_; }

   private:
    friend class ModelLanes;
    Turn(ModelLanes* owner, int lane, bool long_run);
    void release();

    ModelLanes* owner_ = nullptr;
    int lane_ = -1;
    bool long_run_ = false;
    std::chrono::steady_clock::time_point since_;
  };

  // `lanes` below 1 means 1. `observer` may be null and must outlive the
  // lanes.
  explicit ModelLanes(int lanes, LaneObserver* observer = nullptr);
  ModelLanes(const ModelLanes&) = delete;
  ModelLanes& operator=(const ModelLanes&) = delete;

  int lanes() const { return static_cast<int>(busy_.size()); }

  // Waits for a lane (see above). `cancel` may be null (never cancelled).
  // Fails only with an error wrapping base::ErrCanceled(), when `cancel`
  // is or becomes done before the lane is granted; the run then leaves the
  // queue.
  base::Result<Turn> Acquire(const base::Context* cancel, Size size);

  // The number of runs waiting for a lane.
  int64_t Waiting() const;

 private:
  struct Waiter {
    uint64_t ticket;
    bool long_run;
    int granted = -1;  // the lane, once granted
  };

  // Grants free lanes to the waiters they may go to, in ticket order.
  // Holds mu_.
  void dispatchLocked();
  void release(int lane, bool long_run, std::chrono::steady_clock::duration ran);
  int longCap() const { return lanes() > 1 ? lanes() - 1 : 1; }

  LaneObserver* const observer_;
  mutable std::mutex mu_;
  std::condition_variable granted_;
  std::vector<char> busy_;       // per lane
  int long_running_ = 0;
  uint64_t next_ticket_ = 0;
  std::deque<Waiter*> queue_;    // waiting, in ticket order
};

// The error a run stopped by its Context fails with: "<what>: context
// canceled", wrapping base::ErrCanceled().
base::Error Canceled(const char* what);

}  // namespace speaker
