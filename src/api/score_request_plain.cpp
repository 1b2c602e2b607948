#include "api/score_request_plain.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <unordered_set>
#include <vector>

#include <simdjson.h>

#include "base/json_number.h"
#include "base/json_read.h"

namespace api {
namespace {

// A cursor over JSON text that only moves forward. Each Take* consumes
// what it names (after white space) and returns false, leaving the
// position unspecified, when the text is anything else.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // True when only white space is left.
  bool AtEnd() {
    skipSpace();
    return p_ == end_;
  }

  bool Take(char c) {
    skipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // The literal null, if that is what comes next; false (having consumed
  // nothing but white space) otherwise.
  bool TakeNull() {
    skipSpace();
    if (end_ - p_ < 4 || std::memcmp(p_, "null", 4) != 0) return false;
    p_ += 4;
    return true;
  }

  // A string without escapes or control characters, in valid UTF-8: its
  // content, which is then also its value.
  bool TakeString(std::string_view* out) {
    if (!Take('"')) return false;
    const char* const s = p_;
    bool ascii = true;
    for (; p_ != end_; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      ascii &= c < 0x80;
    }
    if (p_ == end_) return false;
    *out = std::string_view(s, static_cast<size_t>(p_ - s));
    ++p_;
    return ascii || simdjson::validate_utf8(*out);
  }

  // Null, or the text of an array up to its first ']', which ReadFloats
  // reads later (the body is not one this reader takes unless it reads as
  // an array of numbers and nulls). Sets *text to the array's text, or to
  // an empty view for null.
  bool TakeList(std::string_view* text) {
    if (TakeNull()) {
      *text = std::string_view();
      return true;
    }
    if (!Take('[')) return false;
    const char* const open = p_ - 1;
    const void* close = std::memchr(p_, ']', static_cast<size_t>(end_ - p_));
    if (close == nullptr) return false;
    p_ = static_cast<const char*>(close) + 1;
    *text = std::string_view(open, static_cast<size_t>(p_ - open));
    return true;
  }

  // Reads the elements of an array whose text is all that is left:
  // numbers and nulls (null reads as 0), and nothing else.
  bool ReadFloats(std::vector<float>& out) {
    if (!Take('[')) return false;
    skipSpace();
    if (p_ != end_ && *p_ == ']') return ++p_ == end_;
    for (;;) {
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == 'n') {
        if (!TakeNull()) return false;
        out.push_back(0.0f);
      } else {
        float f;
        const char* next = base::ScanJsonFloat32(p_, end_, &f);
        if (next == nullptr) return false;
        p_ = next;
        out.push_back(f);
      }
      skipSpace();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == ']') return p_ == end_;
      if (c != ',') return false;
    }
  }

 private:
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  const char* p_;
  const char* end_;
};

// A list found by the first pass, read by the second: its text (empty for
// null) and which vector it fills: a candidate's index, or one of these.
enum : int64_t { kSlotA = -1, kSlotB = -2, kSlotEmbedding = -3, kSlotMean = -4 };
struct List {
  int64_t slot;
  std::string_view text;
};

std::optional<std::vector<float>>& destination(ScoreRequest& req, int64_t slot) {
  switch (slot) {
    case kSlotA: return req.A;
    case kSlotB: return req.B;
    case kSlotEmbedding: return req.Embedding;
    case kSlotMean: return req.Mean;
    default: return req.Candidates[static_cast<size_t>(slot)].second;
  }
}

// Counts what the reader builds on an optional meter, and takes it all off
// again if the body is declined.
class Tally {
 public:
  explicit Tally(MemoryMeter* meter) : meter_(meter) {}
  ~Tally() {
    if (meter_ && !kept_) meter_->Add(-counted_.load());
  }
  // False when the meter has no room.
  bool Add(int64_t n) {
    if (meter_ == nullptr) return true;
    counted_.fetch_add(n, std::memory_order_relaxed);
    return meter_->Add(n);
  }
  void Keep() { kept_ = true; }

 private:
  MemoryMeter* meter_;
  std::atomic<int64_t> counted_{0};
  bool kept_ = false;
};

bool readCandidates(Cursor& in, ScoreRequest& req, std::vector<List>& lists, Tally& tally) {
  if (in.TakeNull()) return true;  // seen once: there is nothing to clear
  if (!in.Take('{')) return false;
  if (in.Take('}')) return true;
  std::unordered_set<std::string_view> names;
  for (;;) {
    std::string_view name, text;
    if (!in.TakeString(&name) || !in.Take(':') || !names.insert(name).second || !in.TakeList(&text)) return false;
    lists.push_back({static_cast<int64_t>(req.Candidates.size()), text});
    req.Candidates.emplace_back(std::string(name), std::nullopt);
    // The entry, the name, the list's place and the name's place in `names`.
    if (!tally.Add(CandidateBytes(name.size()) + 2 * static_cast<int64_t>(sizeof(List)))) return false;
    if (in.Take(',')) continue;
    return in.Take('}');
  }
}

// Reads every list into its vector, on up to `threads` threads (this one
// included), taking them in batches from a shared counter. False when one
// is not an array of numbers and nulls within the float range.
bool readLists(const std::vector<List>& lists, ScoreRequest& req, unsigned threads, Tally& tally) {
  constexpr size_t kBatch = 64;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&]() noexcept {
    try {
      // Collected in a reused buffer and copied once, so that each vector
      // holds exactly its elements.
      std::vector<float> scratch;
      for (;;) {
        const size_t first = next.fetch_add(kBatch, std::memory_order_relaxed);
        if (first >= lists.size() || failed.load(std::memory_order_relaxed)) return;
        for (size_t i = first; i < std::min(lists.size(), first + kBatch); ++i) {
          std::optional<std::vector<float>>& out = destination(req, lists[i].slot);
          if (lists[i].text.empty()) continue;  // null: absent
          scratch.clear();
          Cursor list(lists[i].text);
          if (!list.ReadFloats(scratch) || !tally.Add(VectorBytes(scratch.size()))) {
            failed = true;
            return;
          }
          out.emplace(scratch.begin(), scratch.end());
        }
      }
    } catch (...) {
      // Out of memory: the general reader meets it again and answers it.
      failed = true;
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (...) {
      break;  // no thread to be had: fewer do the work
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
  return !failed;
}

// Bodies from this size have their lists read by several threads, at most
// kMaxThreads.
constexpr size_t kParallelBytes = size_t{1} << 20;
constexpr unsigned kMaxThreads = 4;

}  // namespace

std::optional<ScoreRequest> DecodePlainScoreRequest(std::string_view body, MemoryMeter* meter) {
  static constexpr std::string_view kNames[] = {"a", "b", "embedding", "candidates", "mean"};
  static constexpr int64_t kSlots[] = {kSlotA, kSlotB, kSlotEmbedding, 0, kSlotMean};
  // First the structure, with each list's text set aside; then the lists.
  Cursor in(body);
  ScoreRequest req;
  std::vector<List> lists;
  Tally tally(meter);
  if (!in.Take('{')) return std::nullopt;
  if (!in.Take('}')) {
    bool seen[std::size(kNames)] = {};
    for (;;) {
      std::string_view key, text;
      if (!in.TakeString(&key) || !in.Take(':')) return std::nullopt;
      const int field = base::MatchJsonKey(key, kNames);
      if (field < 0 || seen[field]) return std::nullopt;
      seen[field] = true;
      if (field == 3) {
        if (!readCandidates(in, req, lists, tally)) return std::nullopt;
      } else {
        if (!in.TakeList(&text)) return std::nullopt;
        lists.push_back({kSlots[field], text});
      }
      if (in.Take(',')) continue;
      if (in.Take('}')) break;
      return std::nullopt;
    }
  }
  if (!in.AtEnd()) return std::nullopt;
  const unsigned threads =
      body.size() < kParallelBytes ? 1u : std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
  if (!readLists(lists, req, threads, tally)) return std::nullopt;
  tally.Keep();
  return req;
}

}  // namespace api
