/*
 * Keeps request, audio and model counters in per-thread shards and writes their sums as Prometheus
 * text. A counting thread picks its shard once through mine(), maps a request to a series id
 * through seriesOf() and adds with relaxed atomics. Only series creation and the listener and info
 * callbacks take locks. Write() copies the series keys under series_mu_ and sums every shard per
 * series. It then folds unnamed route slots into one "other" row, adds the expected series at zero
 * and emits every family in a sorted, stable order.
 */
#include "api/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <string>
#include <tuple>

namespace api {
namespace {

// The match is case-sensitive and covers every name but the final "other". Anything unmatched,
// "get" included, gets the last index, 7.
int methodIndex(std::string_view m) {
  for (size_t i = 0; i + 1 < Metrics::kMethodNames.size(); ++i) {
    if (Metrics::kMethodNames[i] == m) return static_cast<int>(i);
  }
  return static_cast<int>(Metrics::kMethodNames.size()) - 1;
}

// An unlisted status such as 418 gets kCodes.size(), 21, which is the extra "other" slot that
// kCodeSlots reserves.
int codeIndex(int status) {
  for (size_t i = 0; i < Metrics::kCodes.size(); ++i) {
    if (Metrics::kCodes[i] == status) return static_cast<int>(i);
  }
  return static_cast<int>(Metrics::kCodes.size());
}

// Negative slots and slots from kRoutes up all share the last slot, 15, which Write shows as
// "other".
int routeIndex(int route) { return route < 0 || route >= Metrics::kRoutes ? Metrics::kRoutes - 1 : route; }

// A negative duration counts as zero nanoseconds, so it lands in the first bucket and adds nothing
// to the sum.
uint64_t nanos(std::chrono::steady_clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

void add(std::atomic<uint64_t>& a, uint64_t n) { a.fetch_add(n, std::memory_order_relaxed); }

// A float as the shortest text that reads back to it.
void appendNumber(std::string& out, double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendNumber(std::string& out, uint64_t v) { out += std::to_string(v); }
void appendNumber(std::string& out, int64_t v) { out += std::to_string(v); }

}  // namespace

// The count goes into the constructing thread's shard, while the destructor may subtract in
// another thread's shard. One shard can therefore go negative while the total over all shards
// stays right.
Metrics::InFlight::InFlight(Metrics* m) : m_(m) {
  if (m_) m_->mine().in_flight.fetch_add(1, std::memory_order_relaxed);
}

Metrics::InFlight::~InFlight() {
  if (m_) m_->mine().in_flight.fetch_sub(1, std::memory_order_relaxed);
}

// Releases the count this object held before taking over o's; self-move is skipped so that a count
// still held is not dropped.
Metrics::InFlight& Metrics::InFlight::operator=(InFlight&& o) noexcept {
  if (this != &o) {
    if (m_) m_->mine().in_flight.fetch_sub(1, std::memory_order_relaxed);
    m_ = o.m_;
    o.m_ = nullptr;
  }
  return *this;
}

// Parses each bound once so that CountRequest compares integers; "0.00025" becomes 250000 ns after
// rounding.
Metrics::Metrics() {
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    double seconds = 0;
    std::from_chars(kBuckets[i].data(), kBuckets[i].data() + kBuckets[i].size(), seconds);
    bounds_ns_[i] = static_cast<int64_t>(std::llround(seconds * 1e9));
  }
}

Metrics::Shard& Metrics::mine() {
  // Threads take blocks in turn as they first count; a block shared by two
  // threads (more threads than blocks) is still correct, only slower.
  static std::atomic<unsigned> next{0};
  // The index is fixed for the thread's life on first use; with 16 blocks, the seventeenth thread
  // to count shares block 0 with the first.
  thread_local const unsigned index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shards_[index];
}

// Double-checked: the relaxed load answers known series without the lock, and the second load
// under series_mu_ keeps two threads from assigning one triple twice.
int Metrics::seriesOf(int route, int method, int code) {
  std::atomic<uint8_t>& slot = series_of_[route][method][code];
  if (const uint8_t known = slot.load(std::memory_order_relaxed); known != 0) return known - 1;
  std::lock_guard<std::mutex> lock(series_mu_);
  if (const uint8_t known = slot.load(std::memory_order_relaxed); known != 0) return known - 1;
  // The last series is the overflow's, route, method and code "other".
  int id = kMaxSeries - 1;
  // Ids 0 to 190 go to new triples in arrival order. Once those are used, every further triple
  // gets 191, and none of them is recorded in keys_; Write adds the overflow key itself.
  if (series_count_ < kMaxSeries - 1) {
    id = series_count_++;
    keys_[static_cast<size_t>(id)] = Key{route, method, code};
  }
  // Storing id + 1 keeps 0 as the unassigned mark and caches the overflow answer too, so later
  // requests of that triple skip the lock.
  slot.store(static_cast<uint8_t>(id + 1), std::memory_order_relaxed);
  return id;
}

void Metrics::CountRequest(int route, std::string_view method, int status, std::chrono::steady_clock::duration took,
                           int64_t bytes_in, int64_t bytes_out) {
  const int r = routeIndex(route);
  const int id = seriesOf(r, methodIndex(method), codeIndex(status));
  const uint64_t ns = nanos(took);
  // b ends at the first bound at or above ns, which matches le. For example, 300000 ns passes
  // 100000 and 250000 and stops at b = 2, "0.0005"; anything past 14400 s reaches 25, the overflow
  // slot.
  int b = 0;
  while (b < static_cast<int>(kBuckets.size()) && static_cast<int64_t>(ns) > bounds_ns_[static_cast<size_t>(b)]) ++b;
  Shard& s = mine();
  Cells& cells = s.series[id];
  add(cells.buckets[b], 1);
  add(cells.ns, ns);
  // Byte totals go to the route slot r rather than to the series, and zero or negative sizes add
  // nothing.
  if (bytes_in > 0) add(s.bytes_in[r], static_cast<uint64_t>(bytes_in));
  if (bytes_out > 0) add(s.bytes_out[r], static_cast<uint64_t>(bytes_out));
}

void Metrics::CountBusy(int route) { add(mine().busy[routeIndex(route)], 1); }

void Metrics::CountModelRun(std::chrono::steady_clock::duration took) {
  Shard& s = mine();
  add(s.model_runs, 1);
  add(s.model_ns, nanos(took));
}

void Metrics::CountAudio(int route, int64_t samples) {
  if (samples > 0) add(mine().audio_samples[routeIndex(route)], static_cast<uint64_t>(samples));
}

// source_mu_ also guards info_, and Write and WriteInfoLabels call these callbacks while holding
// it, so a callback must not call SetListenerGauges or AddInfoLabel on the same Metrics.
void Metrics::SetListenerGauges(std::function<ListenerGauges()> source) {
  std::lock_guard<std::mutex> lock(source_mu_);
  source_ = std::move(source);
}

void Metrics::SetModelHealthy(bool healthy) { model_healthy_.store(healthy ? 1 : 0, std::memory_order_relaxed); }

void Metrics::AddInfoLabel(std::string name, std::function<std::string()> value) {
  std::lock_guard<std::mutex> lock(source_mu_);
  info_.emplace_back(std::move(name), std::move(value));
}

void Metrics::WriteInfoLabels(std::string& out) const {
  std::lock_guard<std::mutex> lock(source_mu_);
  for (const auto& [name, value] : info_) {
    out += ',';
    out += name;
    out += '=';
    AppendLabelValue(out, value());
  }
}

template <class F>
uint64_t Metrics::sumOf(F&& field) const {
  uint64_t total = 0;
  for (const Shard& s : shards_) total += field(s).load(std::memory_order_relaxed);
  return total;
}

void Metrics::Write(std::string& out, std::span<const std::string_view> routes, std::span<const int> audio_routes,
                    std::span<const Expected> expected) const {
  // At most 15 routes are named; with 10 routes, slots 10 to 15 all print as the single row 10,
  // "other".
  const int named = std::min<int>(static_cast<int>(routes.size()), kRoutes - 1);
  // Output row r < named is that route's slot; row `named` is "other", every
  // slot past the named routes.
  const auto rowOf = [&](int slot) { return slot < named ? slot : named; };
  const auto total = [&](int row, auto&& field) {
    uint64_t sum = 0;
    // A named row sums only its own slot; the other row sums every slot from named through kRoutes
    // - 1.
    const int first = row, last = row < named ? row : kRoutes - 1;
    for (int slot = first; slot <= last; ++slot) {
      for (const Shard& s : shards_) sum += field(s, slot).load(std::memory_order_relaxed);
    }
    return sum;
  };
  const auto routeLabel = [&](int row) {
    std::string l = "route=";
    AppendLabelValue(l, row < named ? routes[static_cast<size_t>(row)] : "other");
    return l;
  };

  // Every series counted, summed over the shards and merged by the labels
  // they are written with; then the expected ones not yet counted, at zero.
  // Sorted by route row, method and code, so that a series keeps its place.
  struct Sums {
    std::array<uint64_t, kBucketSlots> buckets{};
    uint64_t ns = 0;
  };
  std::map<std::tuple<int, int, int>, Sums> series;
  std::vector<Key> keys;
  {
    std::lock_guard<std::mutex> lock(series_mu_);
    // Only the keys are copied under the lock and the counts are read lock-free afterwards, so a
    // series created after the copy shows at the next scrape.
    keys.assign(keys_.begin(), keys_.begin() + series_count_);
  }
  // The overflow cell never has a keys_ entry, so its key, (15, 7, 21), is appended here and its
  // cell is fixed to kMaxSeries - 1 below.
  keys.push_back(Key{kRoutes - 1, kMethods - 1, kCodeSlots - 1});  // the overflow
  for (size_t id = 0; id < keys.size(); ++id) {
    const size_t cell = id + 1 == keys.size() ? kMaxSeries - 1 : id;
    Sums sums;
    uint64_t count = 0;
    for (const Shard& s : shards_) {
      const Cells& c = s.series[cell];
      for (int b = 0; b < kBucketSlots; ++b) {
        const uint64_t n = c.buckets[b].load(std::memory_order_relaxed);
        sums.buckets[static_cast<size_t>(b)] += n;
        count += n;
      }
      sums.ns += c.ns.load(std::memory_order_relaxed);
    }
    // Series with no requests are left out. Two slots folded into "other" with the same method and
    // code merge into one map entry.
    if (count == 0) continue;
    Sums& into = series[{rowOf(keys[id].route), keys[id].method, keys[id].code}];
    for (size_t b = 0; b < sums.buckets.size(); ++b) into.buckets[b] += sums.buckets[b];
    into.ns += sums.ns;
  }
  for (const Expected& e : expected) {
    // try_emplace leaves a counted series untouched and only adds the missing ones, with zero
    // buckets.
    series.try_emplace({rowOf(routeIndex(e.route)), methodIndex(e.method), codeIndex(e.code)});
  }
  const auto seriesLabels = [&](const std::tuple<int, int, int>& key) {
    const auto [row, m, c] = key;
    std::string l = routeLabel(row) + ",method=";
    AppendLabelValue(l, kMethodNames[static_cast<size_t>(m)]);
    l += ",code=";
    AppendLabelValue(l, c < static_cast<int>(kCodes.size()) ? std::to_string(kCodes[static_cast<size_t>(c)]) : "other");
    return l;
  };
  // "other" appears once something landed there.
  bool other_used = false;
  // The "other" row, and every per-route line for it, appears only when some series, counted or
  // expected, falls in that row.
  for (const auto& [key, sums] : series) other_used = other_used || std::get<0>(key) == named;
  const int rows = named + (other_used ? 1 : 0);

  AppendMetricHeader(out, "tindrel_http_requests_total", "counter",
                     "Requests answered, by route, method and status code.");
  for (const auto& [key, sums] : series) {
    uint64_t count = 0;
    for (const uint64_t n : sums.buckets) count += n;
    out += "tindrel_http_requests_total{" + seriesLabels(key) + "} ";
    appendNumber(out, count);
    out += '\n';
  }

  AppendMetricHeader(out, "tindrel_http_request_duration_seconds", "histogram",
                     "Time from routing a request to its answer, by route, method and status code.");
  for (const auto& [key, sums] : series) {
    const std::string labels = seriesLabels(key);
    uint64_t cumulative = 0;
    // Buckets are written cumulatively and the 26th slot is labelled le="+Inf", so its value
    // equals the count written below.
    for (int b = 0; b < kBucketSlots; ++b) {
      cumulative += sums.buckets[static_cast<size_t>(b)];
      out += "tindrel_http_request_duration_seconds_bucket{" + labels + ",le=";
      AppendLabelValue(out, b < static_cast<int>(kBuckets.size()) ? kBuckets[static_cast<size_t>(b)] : "+Inf");
      out += "} ";
      appendNumber(out, cumulative);
      out += '\n';
    }
    out += "tindrel_http_request_duration_seconds_sum{" + labels + "} ";
    // Nanoseconds become seconds here: 1500000 ns is written as 0.0015.
    appendNumber(out, static_cast<double>(sums.ns) / 1e9);
    out += "\ntindrel_http_request_duration_seconds_count{" + labels + "} ";
    appendNumber(out, cumulative);
    out += '\n';
  }

  using PerRoute = std::atomic<uint64_t>(Shard::*)[kRoutes];
  // field points at one per-route array of Shard, which lets this one lambda write all three
  // per-route counter families, one line per row.
  const auto perRoute = [&](std::string_view name, std::string_view help, PerRoute field) {
    AppendMetricHeader(out, name, "counter", help);
    for (int row = 0; row < rows; ++row) {
      out += name;
      out += "{" + routeLabel(row) + "} ";
      appendNumber(out, total(row, [&](const Shard& s, int slot) -> const auto& { return (s.*field)[slot]; }));
      out += '\n';
    }
  };
  perRoute("tindrel_http_request_body_bytes_total", "Request body bytes read, by route.", &Shard::bytes_in);
  perRoute("tindrel_http_response_body_bytes_total", "Response body bytes written, by route.", &Shard::bytes_out);
  perRoute("tindrel_http_busy_responses_total",
           "Requests answered 503 busy because the memory budget had no room, by route.", &Shard::busy);

  int64_t in_flight = 0;
  for (const Shard& s : shards_) in_flight += s.in_flight.load(std::memory_order_relaxed);
  AppendMetricHeader(out, "tindrel_http_requests_in_flight", "gauge", "Requests routed and not yet answered.");
  out += "tindrel_http_requests_in_flight ";
  // Increments and decrements can land in different shards, and a scrape reads the shards one
  // after another, so a negative total is written as 0.
  appendNumber(out, in_flight < 0 ? int64_t{0} : in_flight);
  out += '\n';

  ListenerGauges g;
  bool listening = false;
  {
    std::lock_guard<std::mutex> lock(source_mu_);
    if (source_) {
      g = source_();
      listening = true;
    }
  }
  // Without a listener source, the three listener gauges are left out entirely rather than shown
  // at zero.
  if (listening) {
    AppendMetricHeader(out, "tindrel_http_open_connections", "gauge", "Client connections open.");
    out += "tindrel_http_open_connections ";
    appendNumber(out, g.connections);
    // out += '\n' ends the previous sample line and passes the same string on to the next header.
    AppendMetricHeader(out += '\n', "tindrel_memory_budget_bytes", "gauge",
                       "Limit of request data held at once (SPEAKER_MEMORY_BUDGET).");
    out += "tindrel_memory_budget_bytes ";
    appendNumber(out, g.budget_limit);
    AppendMetricHeader(out += '\n', "tindrel_memory_budget_in_use_bytes", "gauge",
                       "Request data held now against the budget.");
    out += "tindrel_memory_budget_in_use_bytes ";
    appendNumber(out, g.budget_in_use);
    out += '\n';
  }

  AppendMetricHeader(out, "tindrel_model_runs_total", "counter", "Model runs (one per embedding or window).");
  out += "tindrel_model_runs_total ";
  appendNumber(out, sumOf([](const Shard& s) -> const auto& { return s.model_runs; }));
  AppendMetricHeader(out += '\n', "tindrel_model_run_seconds_total", "counter", "Seconds spent in model runs.");
  out += "tindrel_model_run_seconds_total ";
  appendNumber(out, static_cast<double>(sumOf([](const Shard& s) -> const auto& { return s.model_ns; })) / 1e9);
  out += '\n';
  // model_healthy_ stays -1 until SetModelHealthy is first called, and until then the gauge is not
  // written.
  if (const int healthy = model_healthy_.load(std::memory_order_relaxed); healthy >= 0) {
    AppendMetricHeader(out, "tindrel_model_healthy", "gauge",
                       "1 when the model embedded the health check's clip the last time it was tried, else 0.");
    out += "tindrel_model_healthy ";
    appendNumber(out, static_cast<int64_t>(healthy));
    out += '\n';
  }

  AppendMetricHeader(out, "tindrel_audio_seconds_total", "counter", "Seconds of audio embedded or diarized, by route.");
  for (int row = 0; row < rows; ++row) {
    const uint64_t samples = total(row, [](const Shard& s, int slot) -> const auto& { return s.audio_samples[slot]; });
    // Rows at zero are skipped unless listed in audio_routes, whose slot numbers are compared with
    // row numbers here.
    if (samples == 0 && std::find(audio_routes.begin(), audio_routes.end(), row) == audio_routes.end()) continue;
    out += "tindrel_audio_seconds_total{" + routeLabel(row) + "} ";
    // Samples are at 16 kHz, so 48000 samples are written as 3.
    appendNumber(out, static_cast<double>(samples) / 16000.0);
    out += '\n';
  }
}

// The value a"b, for example, comes out as "a\"b". Every other byte, other control characters
// included, is copied unchanged.
void AppendLabelValue(std::string& out, std::string_view v) {
  out += '"';
  for (const char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  out += '"';
}

void AppendMetricHeader(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

}  // namespace api
