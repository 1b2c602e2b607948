/*
 * Turns SIGINT and SIGTERM into one callback: the constructor blocks both, Start's thread takes
 * them with sigtimedwait, and the destructor stops that thread and restores the mask.
 */
#include "cli/signals.h"

#include <pthread.h>

#include <ctime>

namespace cli {

SignalWatch::SignalWatch() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
}

SignalWatch::~SignalWatch() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  const timespec none{0, 0};
  // Pending signals are taken with a zero wait before the old mask returns, or unblocking would
  // deliver them and end the process.
  while (sigtimedwait(&set_, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void SignalWatch::Start(std::function<void()> on_first) {
  thread_ = std::thread([this, on_first = std::move(on_first)] {
    bool fired = false;
    // A short wait, so that the destructor's stop is seen promptly.
    const timespec tick{0, 50 * 1000 * 1000};
    while (!stop_) {
      if (sigtimedwait(&set_, nullptr, &tick) <= 0) continue;
      if (!fired) {
        fired = true;
        on_first();
      }
    }
  });
}

}  // namespace cli
