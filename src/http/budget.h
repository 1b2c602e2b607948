// MemoryBudget: how many bytes of request heads, bodies, what routes decode
// from them and answers the server holds at once, across connections.
//
// The budget counts memory in use or about to be, never what a client
// declares: how a request takes and gives back its share is admission.h's
// to say. The limit is the server's, never a client's.
//
// The default is half the memory the process may use: the least of the
// cgroup limit (memory.max, or memory.limit_in_bytes on cgroup v1), the
// address-space limit (RLIMIT_AS) and the machine's MemTotal; at least
// 64 MiB. SPEAKER_MEMORY_BUDGET
// (bytes, or with a K, M or G suffix for KiB, MiB, GiB) overrides it.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace http {

class MemoryBudget {
 public:
  explicit MemoryBudget(int64_t limit) : limit_(limit) {}

  // Takes `n` bytes when they fit; returns false (and takes nothing) when
  // they do not.
  bool TryTake(int64_t n);
  // Takes `n` bytes even past the limit: for the small, bounded cost of a
  // request that must not be refused for memory.
  void Take(int64_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  // Gives back `n` bytes, then tells the release hook.
  void Give(int64_t n);

  // Called with the size of every Give, on the giving thread; set it once,
  // before the budget is shared.
  void SetReleaseHook(std::function<void(int64_t released)> hook) { hook_ = std::move(hook); }

  int64_t limit() const { return limit_; }
  int64_t in_use() const { return used_.load(std::memory_order_relaxed); }

 private:
  const int64_t limit_;
  std::atomic<int64_t> used_{0};
  std::function<void(int64_t)> hook_;
};

// A share of a MemoryBudget held by one request; given back when it ends.
class BudgetShare {
 public:
  explicit BudgetShare(MemoryBudget* budget) : budget_(budget) {}
  ~BudgetShare() { Release(); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  // Grows the share to at least `total` bytes; false when the budget has no
  // room (the share is then unchanged).
  bool GrowTo(int64_t total);
  // Grows the share to at least `total` bytes even past the budget's limit
  // (MemoryBudget::Take).
  void GrowAnyway(int64_t total);
  // Gives back what the share holds past `total` bytes.
  void ShrinkTo(int64_t total);
  void Release();
  int64_t held() const { return held_; }

 private:
  MemoryBudget* budget_;
  int64_t held_ = 0;
};

// Counts the memory a route builds up for one request besides its body
// (what it decodes, its answer) and asks for room as the count grows: a
// MiB ahead at a time, so that counting costs next to nothing per item.
// `grow(total)` asks for room to hold `total` bytes in all (see
// Request::hold); without one, there is always room.
//
// Thread safety: Add may be called from any thread.
class MemoryMeter {
 public:
  using Grow = std::function<bool(int64_t total)>;
  explicit MemoryMeter(Grow grow = nullptr) : grow_(std::move(grow)) {}

  // Counts `n` more bytes; false when there was no room for them, and from
  // then on.
  bool Add(int64_t n);
  int64_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  static constexpr int64_t kStep = int64_t{1} << 20;
  const Grow grow_;
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> granted_{0};
  std::atomic<bool> refused_{false};
  std::mutex mu_;
};

// The memory this process may use: the least of the cgroup's limit, the
// address-space limit and MemTotal; 0 when none can be read.
int64_t MemoryAvailable();

// Reads a byte count as SPEAKER_MEMORY_BUDGET takes it ("536870912",
// "512M", "2G"). Errors: `SPEAKER_MEMORY_BUDGET: not a byte count: "x"`.
base::Result<int64_t> ParseByteCount(std::string_view text);

// The budget to use: SPEAKER_MEMORY_BUDGET when set, else half of
// MemoryAvailable(), at least 64 MiB. Errors: those of ParseByteCount.
base::Result<int64_t> DefaultMemoryBudget();

}  // namespace http
