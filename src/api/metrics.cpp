#include "api/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace api {
namespace {

// The methods counted by name; anything else is "other".
constexpr std::string_view kMethodNames[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "other"};

int methodIndex(std::string_view m) {
  for (int i = 0; i < 7; ++i) {
    if (kMethodNames[i] == m) return i;
  }
  return 7;
}

constexpr std::string_view kClassNames[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};

int classIndex(int status) {
  const int c = status / 100 - 1;
  return c < 0 ? 0 : c > 4 ? 4 : c;
}

int routeIndex(int route) { return route < 0 || route >= Metrics::kRoutes ? Metrics::kRoutes - 1 : route; }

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

Metrics::InFlight::InFlight(Metrics* m) : m_(m) {
  if (m_) m_->mine().in_flight.fetch_add(1, std::memory_order_relaxed);
}

Metrics::InFlight::~InFlight() {
  if (m_) m_->mine().in_flight.fetch_sub(1, std::memory_order_relaxed);
}

Metrics::InFlight& Metrics::InFlight::operator=(InFlight&& o) noexcept {
  if (this != &o) {
    if (m_) m_->mine().in_flight.fetch_sub(1, std::memory_order_relaxed);
    m_ = o.m_;
    o.m_ = nullptr;
  }
  return *this;
}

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
  thread_local const unsigned index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shards_[index];
}

void Metrics::CountRequest(int route, std::string_view method, int status, std::chrono::steady_clock::duration took,
                           int64_t bytes_in, int64_t bytes_out) {
  Shard& s = mine();
  const int r = routeIndex(route);
  add(s.requests[r][methodIndex(method)][classIndex(status)], 1);
  const uint64_t ns = nanos(took);
  int b = 0;
  while (b < static_cast<int>(kBuckets.size()) && static_cast<int64_t>(ns) > bounds_ns_[static_cast<size_t>(b)]) ++b;
  add(s.buckets[r][b], 1);
  add(s.duration_ns[r], ns);
  if (bytes_in > 0) add(s.bytes_in[r], static_cast<uint64_t>(bytes_in));
  if (bytes_out > 0) add(s.bytes_out[r], static_cast<uint64_t>(bytes_out));
  if (status == 503) add(s.busy[r], 1);
}

void Metrics::CountModelRun(std::chrono::steady_clock::duration took) {
  Shard& s = mine();
  add(s.model_runs, 1);
  add(s.model_ns, nanos(took));
}

void Metrics::CountAudio(int route, int64_t samples) {
  if (samples > 0) add(mine().audio_samples[routeIndex(route)], static_cast<uint64_t>(samples));
}

void Metrics::SetListenerGauges(std::function<ListenerGauges()> source) {
  std::lock_guard<std::mutex> lock(source_mu_);
  source_ = std::move(source);
}

template <class F>
uint64_t Metrics::sumOf(F&& field) const {
  uint64_t total = 0;
  for (const Shard& s : shards_) total += field(s).load(std::memory_order_relaxed);
  return total;
}

void Metrics::Write(std::string& out, std::span<const std::string_view> routes,
                    std::span<const int> audio_routes) const {
  const int named = std::min<int>(static_cast<int>(routes.size()), kRoutes - 1);
  // Output row r < named is that route's slot; row `named` is "other", every
  // slot past the named routes.
  const auto total = [&](int row, auto&& field) {
    uint64_t sum = 0;
    const int first = row, last = row < named ? row : kRoutes - 1;
    for (int slot = first; slot <= last; ++slot) {
      for (const Shard& s : shards_) sum += field(s, slot).load(std::memory_order_relaxed);
    }
    return sum;
  };
  const auto requests = [&](int row, int m, int c) {
    return total(row, [&](const Shard& s, int slot) -> const auto& { return s.requests[slot][m][c]; });
  };
  // "other" appears once something landed there.
  bool other_used = false;
  for (int m = 0; m < kMethods && !other_used; ++m) {
    for (int c = 0; c < kClasses && !other_used; ++c) other_used = requests(named, m, c) > 0;
  }
  const int rows = named + (other_used ? 1 : 0);
  const auto routeLabel = [&](int row) {
    std::string l = "route=";
    AppendLabelValue(l, row < named ? routes[static_cast<size_t>(row)] : "other");
    return l;
  };

  AppendMetricHeader(out, "tindrel_http_requests_total", "counter", "Requests answered, by route, method and status class.");
  for (int row = 0; row < rows; ++row) {
    for (int m = 0; m < kMethods; ++m) {
      for (int c = 0; c < kClasses; ++c) {
        const uint64_t v = requests(row, m, c);
        if (v == 0) continue;
        out += "tindrel_http_requests_total{" + routeLabel(row) + ",method=";
        AppendLabelValue(out, kMethodNames[m]);
        out += ",code=";
        AppendLabelValue(out, kClassNames[c]);
        out += "} ";
        appendNumber(out, v);
        out += '\n';
      }
    }
  }

  AppendMetricHeader(out, "tindrel_http_request_duration_seconds", "histogram",
         "Time from routing a request to its answer, by route.");
  for (int row = 0; row < rows; ++row) {
    uint64_t cumulative = 0;
    for (int b = 0; b < kBucketSlots; ++b) {
      cumulative += total(row, [&](const Shard& s, int slot) -> const auto& { return s.buckets[slot][b]; });
      out += "tindrel_http_request_duration_seconds_bucket{" + routeLabel(row) + ",le=";
      AppendLabelValue(out, b < static_cast<int>(kBuckets.size()) ? kBuckets[static_cast<size_t>(b)] : "+Inf");
      out += "} ";
      appendNumber(out, cumulative);
      out += '\n';
    }
    const uint64_t ns = total(row, [](const Shard& s, int slot) -> const auto& { return s.duration_ns[slot]; });
    out += "tindrel_http_request_duration_seconds_sum{" + routeLabel(row) + "} ";
    appendNumber(out, static_cast<double>(ns) / 1e9);
    out += "\ntindrel_http_request_duration_seconds_count{" + routeLabel(row) + "} ";
    appendNumber(out, cumulative);
    out += '\n';
  }

  using PerRoute = std::atomic<uint64_t>(Shard::*)[kRoutes];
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
  if (listening) {
    AppendMetricHeader(out, "tindrel_http_open_connections", "gauge", "Client connections open.");
    out += "tindrel_http_open_connections ";
    appendNumber(out, g.connections);
    AppendMetricHeader(out += '\n', "tindrel_memory_budget_bytes", "gauge",
           "Limit of request data held at once (SPEAKER_MEMORY_BUDGET).");
    out += "tindrel_memory_budget_bytes ";
    appendNumber(out, g.budget_limit);
    AppendMetricHeader(out += '\n', "tindrel_memory_budget_in_use_bytes", "gauge", "Request data held now against the budget.");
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

  AppendMetricHeader(out, "tindrel_audio_seconds_total", "counter", "Seconds of audio embedded or diarized, by route.");
  for (int row = 0; row < rows; ++row) {
    const uint64_t samples = total(row, [](const Shard& s, int slot) -> const auto& { return s.audio_samples[slot]; });
    if (samples == 0 && std::find(audio_routes.begin(), audio_routes.end(), row) == audio_routes.end()) continue;
    out += "tindrel_audio_seconds_total{" + routeLabel(row) + "} ";
    appendNumber(out, static_cast<double>(samples) / 16000.0);
    out += '\n';
  }
}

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
