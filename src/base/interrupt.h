// InterruptCapture: turns the signals that ask a process to stop into a
// cancelled Context for as long as the capture lives.
//
// While a capture is alive, SIGINT (Ctrl+C), SIGTERM (what service managers
// and `kill` send) and SIGHUP (the terminal went away) no longer end the
// process; each cancels the given Context instead, so the work in progress
// can stop and clean up after itself (on Windows, the console's Ctrl+C and
// Ctrl+Break events). The destructor puts the previous dispositions back.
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
