/*
 * Builds the Prometheus process_* metrics in text format from Linux sources: /proc/self/stat gives
 * CPU ticks, memory and start ticks, scaled by sysconf's clock tick rate and page size; /proc/stat
 * gives boot time for an absolute start; /proc/self/fd is counted for open descriptors; getrlimit
 * gives their limit. Each metric is written only when its inputs were read and parsed, so a system
 * without /proc yields fewer lines, not wrong ones. metric() writes the HELP/TYPE header through
 * AppendMetricHeader, then one sample line.
 */
#include "api/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "api/metrics.h"

namespace api {
namespace {

// The whole file as text; nullopt only when it cannot be opened.
std::optional<std::string> readFile(const char* path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The fields of /proc/self/stat after the command name (which may hold
// spaces and parentheses, hence the last ')'); field 3 (state) comes first.
std::vector<std::string_view> statFields(std::string_view stat) {
  std::vector<std::string_view> fields;
  // The last ')' is used because the command name itself may contain ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // Fields end at a space or a line feed; text after the first line feed is ignored.
    const size_t sp = rest.find_first_of(" \n");
    if (!rest.empty()) fields.push_back(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp);
    if (!rest.empty() && rest.front() == '\n') break;
  }
  return fields;
}

std::optional<double> number(std::string_view s) {
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must take up the whole field: "12abc" gives nullopt.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

void metric(std::string& out, std::string_view name, std::string_view type, std::string_view help, double value) {
  char buf[32];
  // to_chars writes the shortest text that reads back as the same double.
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  AppendMetricHeader(out, name, type, help);
  out += name;
  out += ' ';
  out.append(buf, r.ptr);
  out += '\n';
}

}  // namespace

void WriteProcessMetrics(std::string& out) {
  // sysconf gives -1 on failure, hence the "> 0" checks before dividing or multiplying by these.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  if (const std::optional<std::string> stat = readFile("/proc/self/stat")) {
    const std::vector<std::string_view> f = statFields(*stat);
    // Counted from field 3: utime 14, stime 15, starttime 22, vsize 23, rss 24.
    const auto field = [&](size_t n) { return n - 3 < f.size() ? number(f[n - 3]) : std::nullopt; };
    const auto utime = field(14), stime = field(15), start = field(22), vsize = field(23), rss = field(24);
    if (utime && stime && ticks > 0) {
      metric(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
             (*utime + *stime) / ticks);
    }
    if (rss && page > 0) {
      // rss is counted in pages: 1000 pages of 4096 bytes give 4096000 bytes.
      metric(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", *rss * page);
    }
    // vsize is already in bytes.
    if (vsize) metric(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", *vsize);
    // The start is in ticks after boot; boot time is in /proc/stat.
    if (const std::optional<std::string> sys = start && ticks > 0 ? readFile("/proc/stat") : std::nullopt) {
      const size_t at = sys->find("\nbtime ");
      if (at != std::string::npos) {
        // 7 is the length of "\nbtime ", so from points at the first digit.
        const size_t from = at + 7;
        // Without a following line feed find gives npos and substr takes the rest of the text.
        const std::optional<double> btime = number(std::string_view(*sys).substr(from, sys->find('\n', from) - from));
        if (btime) {
          metric(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
                 *btime + *start / ticks);
        }
      }
    }
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    int64_t n = 0;
    while (const dirent* e = readdir(d)) {
      // Skips "." and ".."; descriptor entries are numbers.
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    // The directory's own descriptor was open while it was read.
    metric(out, "process_open_fds", "gauge", "Number of open file descriptors.", static_cast<double>(n - 1));
  }
  rlimit lim{};
  // An unlimited soft limit leaves the metric out.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    metric(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
           static_cast<double>(lim.rlim_cur));
  }
}

}  // namespace api
