/*
 * Keeps the server's memory budget: MemoryBudget counts bytes used against a limit through TryTake
 * and Give, BudgetShare tracks what one request holds in it and moves only the difference, and
 * MemoryMeter grants growth in steps through a callback. The rest derives the default limit from
 * MemTotal, cgroup limits, RLIMIT_AS or SPEAKER_MEMORY_BUDGET.
 */
#include "http/budget.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "base/quote.h"

namespace http {

bool MemoryBudget::TryTake(int64_t n) {
  int64_t used = used_.load(std::memory_order_relaxed);
  do {
    // Written as n > limit_ − used rather than used + n > limit_ so the test itself cannot
    // overflow; on a failed exchange used is reloaded and the test rerun.
    if (n > limit_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void MemoryBudget::Give(int64_t n) {
  used_.fetch_sub(n, std::memory_order_relaxed);
  // The hook hears every release, after the count has already dropped.
  if (hook_) hook_(n);
}

bool BudgetShare::GrowTo(int64_t total) {
  if (total <= held_) return true;
  // Only the difference is taken: held 1000 growing to 3000 takes 2000, and a refusal leaves held_
  // as it was.
  if (!budget_->TryTake(total - held_)) return false;
  held_ = total;
  return true;
}

void BudgetShare::GrowAnyway(int64_t total) {
  if (total <= held_) return;
  budget_->Take(total - held_);
  held_ = total;
}

void BudgetShare::ShrinkTo(int64_t total) {
  if (total >= held_) return;
  budget_->Give(held_ - std::max<int64_t>(total, 0));
  held_ = std::max<int64_t>(total, 0);
}

void BudgetShare::Release() {
  if (held_ > 0) budget_->Give(held_);
  held_ = 0;
}

bool MemoryMeter::Add(int64_t n) {
  const int64_t total = total_.fetch_add(n, std::memory_order_relaxed) + n;
  if (!grow_) return true;
  // Fast path without the lock; once refused, even a total within the grant is refused.
  if (total <= granted_.load(std::memory_order_acquire)) return !refused_.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mu_);
  if (refused_) return false;
  if (total <= granted_.load(std::memory_order_relaxed)) return true;
  // A step ahead when there is room for it, else just what is counted.
  for (const int64_t want : {total + kStep, total}) {
    if (grow_(want)) {
      granted_.store(want, std::memory_order_release);
      return true;
    }
  }
  // Refusal is sticky: every later Add on this meter returns false.
  refused_ = true;
  return false;
}

namespace {

// The first number in the file, or 0 ("max", missing, unreadable).
int64_t readNumber(const char* path) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word)) return 0;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  // Text such as "max" fails from_chars and yields 0, as do trailing characters and non-positive
  // values.
  if (ec != std::errc() || end != word.data() + word.size() || v <= 0) return 0;
  return v;
}

int64_t memTotal() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemTotal:", 0) != 0) continue;
    std::istringstream fields(line.substr(9));
    int64_t kib = 0;
    // /proc/meminfo counts in kB: 16384000 kB becomes 16777216000 bytes.
    if (fields >> kib) return kib * 1024;
  }
  return 0;
}

}  // namespace

int64_t MemoryAvailable() {
  int64_t available = memTotal();
  const auto lower = [&](int64_t limit) {
    // cgroup v1 writes "no limit" as a huge number.
    if (limit > 0 && (available == 0 || limit < available)) available = limit;
  };
  // cgroup v2's file first, v1's when that gives nothing; the smaller of it and MemTotal wins, and
  // 0 means no bound was found.
  int64_t cgroup = readNumber("/sys/fs/cgroup/memory.max");
  if (cgroup == 0) cgroup = readNumber("/sys/fs/cgroup/memory/memory.limit_in_bytes");
  lower(cgroup);
  // An address-space limit (ulimit -v) bounds what the heap can get too.
  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    lower(static_cast<int64_t>(std::min<rlim_t>(as.rlim_cur, INT64_MAX)));
  }
  return available;
}

base::Result<int64_t> ParseByteCount(std::string_view text) {
  const auto bad = [&] {
    return base::Error::New("SPEAKER_MEMORY_BUDGET: not a byte count: " + base::Quote(text));
  };
  int shift = 0;
  std::string_view digits = text;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K': shift = 10; break;
      case 'M': shift = 20; break;
      case 'G': shift = 30; break;
      default: break;
    }
    if (shift != 0) digits.remove_suffix(1);
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Examples: "512M" is 512 << 20 = 536870912; "0", "1.5G", "12k" and "" are refused, as is a
  // count that would overflow when shifted.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || v <= 0 ||
      v > (std::numeric_limits<int64_t>::max() >> shift)) {
    return bad();
  }
  return v << shift;
}

base::Result<int64_t> DefaultMemoryBudget() {
  if (const char* env = std::getenv("SPEAKER_MEMORY_BUDGET"); env != nullptr && *env != '\0') {
    return ParseByteCount(env);
  }
  constexpr int64_t kFloor = int64_t{64} << 20;
  // Half of what is available, never under 64 MiB: 8 GiB available gives 4 GiB, and nothing known
  // gives 64 MiB.
  return std::max(kFloor, MemoryAvailable() / 2);
}

}  // namespace http
