// ConnTracker: the live connections of a server, for a graceful shutdown.
//
// Each connection registers a closer: a callback that asks it to close if
// it is idle (between requests). A shutdown calls every closer once, and a
// busy connection, seeing closing(), ends after answering its current
// request. The server then waits until the set is empty or a deadline has
// passed.
//
// Thread safety: every member may be called from any thread. Closers are
// called with no lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace http {

class ConnTracker {
 public:
  using Closer = std::function<void()>;

  // Registers a connection; returns its id, or 0 when a shutdown has begun
  // (the caller then closes the connection itself).
  uint64_t Add(Closer closer);

  // Forgets a connection (id 0 is ignored).
  void Remove(uint64_t id);

  // True once BeginShutdown has been called.
  bool closing() const;

  // Starts the shutdown: Add refuses from now on, and every registered
  // closer is called once. Only the first call does anything.
  void BeginShutdown();

  // Waits until no connection is registered or `deadline` passes. Returns
  // true when none is left.
  bool WaitEmpty(std::chrono::steady_clock::time_point deadline);

  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable empty_;
  std::map<uint64_t, Closer> conns_;
  uint64_t next_ = 1;
  bool closing_ = false;
};

}  // namespace http
