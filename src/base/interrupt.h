// InterruptCapture: turns the interrupt signal (Ctrl+C) into a cancelled
// Context for as long as the capture lives.
//
// While a capture is alive, SIGINT no longer ends the process; it cancels
// the given Context instead (on Windows, the console's Ctrl+C and
// Ctrl+Break events). The destructor puts the previous disposition back.
// One capture at a time per process; create and destroy it on the same
// thread.
#pragma once

#include "base/context.h"

namespace base {

class InterruptCapture {
 public:
  // REQUIRES: no other InterruptCapture is alive; `ctx` outlives this.
  explicit InterruptCapture(Context& ctx);
  ~InterruptCapture();
  InterruptCapture(const InterruptCapture&) = delete;
  InterruptCapture& operator=(const InterruptCapture&) = delete;

 private:
  struct Saved;
  Saved* saved_;
};

}  // namespace base
