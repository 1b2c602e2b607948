// SignalWatch: SIGINT and SIGTERM turned from process ends into one event,
// for the serve command's graceful shutdown.
//
//   SignalWatch watch;                      // before any other thread starts
//   ... open things, start threads ...
//   watch.Start([&] { server.Shutdown(); });
//   ... serve ...
//   // destroying `watch` ends the subscription
//
// Thread safety: construct, Start and destroy on one thread; the callback
// runs on the watch's own thread.
#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

namespace cli {

class SignalWatch {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread. Threads started
  // afterwards inherit the block, so neither signal can end the process
  // from here on: one that arrives before Start waits until Start.
  SignalWatch();

  // Ends the subscription: stops the watch thread, discards signals still
  // pending, and restores the signal mask the constructor found.
  ~SignalWatch();

  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Starts the watch thread. At the first SIGINT or SIGTERM it calls
  // on_first once; later signals are ignored.
  void Start(std::function<void()> on_first);

 private:
  sigset_t set_{};
  sigset_t old_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace cli
