// Context: a cancellation flag handed to long-running work.
//
// Whoever starts the work keeps the Context and may Cancel it at any time,
// from any thread or from a signal handler (Cancel only stores to a
// lock-free atomic). The work polls Done() at points where it can stop, and
// then fails with an error that wraps ErrCanceled(), so callers can tell a
// cancellation from other failures through any number of wrappings.
#pragma once

#include <atomic>

#include "base/error.h"

namespace base {

class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Marks the context cancelled; it stays so.
  void Cancel() { cancelled_.store(true, std::memory_order_relaxed); }

  // True once Cancel has been called.
  bool Done() const { return cancelled_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> cancelled_{false};
  static_assert(std::atomic<bool>::is_always_lock_free);
};

// The sentinel for work stopped by a cancelled Context; text "context canceled".
const Error& ErrCanceled();

}  // namespace base
