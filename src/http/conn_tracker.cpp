/*
 * Keeps the live connections in an id-keyed map under one mutex: Add hands out ids from 1 and
 * returns 0 once closing, Remove wakes WaitEmpty when the map empties, and BeginShutdown runs each
 * closer once.
 */
#include "http/conn_tracker.h"

#include <vector>

namespace http {

uint64_t ConnTracker::Add(Closer closer) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closing_) return 0;
  const uint64_t id = next_++;
  conns_.emplace(id, std::move(closer));
  return id;
}

void ConnTracker::Remove(uint64_t id) {
  if (id == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  conns_.erase(id);
  if (conns_.empty()) empty_.notify_all();
}

bool ConnTracker::closing() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closing_;
}

void ConnTracker::BeginShutdown() {
  // The closers are copied under the lock and called after it is released, so a closer that calls
  // Remove does not deadlock on mu_.
  std::vector<Closer> closers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return;
    closing_ = true;
    for (const auto& [id, closer] : conns_) closers.push_back(closer);
  }
  for (Closer& c : closers) c();
}

bool ConnTracker::WaitEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return empty_.wait_until(lock, deadline, [&] { return conns_.empty(); });
}

size_t ConnTracker::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.size();
}

}  // namespace http
