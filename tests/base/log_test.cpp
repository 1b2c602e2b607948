// The key=value record format and whole lines under concurrency.
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

// Sets TZ for one test and restores it after.
class ScopedTZ {
 public:
  // Saves any earlier TZ in old_ before overwriting it, then calls tzset so that local-time
  // formatting sees the new zone at once.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    // An empty old_ is treated as "TZ was unset", so a TZ that was set but empty comes back unset.
    if (old_.empty()) unsetenv("TZ"); else setenv("TZ", old_.c_str(), 1);
    tzset();
  }

 private:
  std::string old_;
};

// Builds a time point from milliseconds since the Unix epoch; negative values fall before 1970.
std::chrono::system_clock::time_point at(int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

TEST(Log, RecordLayoutAndTime) {
  {
    ScopedTZ utc("UTC");
    // 2026-03-01T14:05:09.120Z, with 999 µs more that are truncated away.
    const auto when = at(1772373909120) + std::chrono::microseconds(999);
    EXPECT_EQ(FormatLogRecord(when, "listening",
                              {{"addr", "127.0.0.1:4242"}, {"auth", false}, {"keys", int64_t{2}}, {"ms", 0}}),
              "time=2026-03-01T14:05:09.120Z level=INFO msg=listening addr=127.0.0.1:4242 auth=false keys=2 ms=0\n");
    // Minus one millisecond shows that pre-epoch times take the earlier second: it prints
    // 23:59:59.999 on the last day of 1969, not a negative fraction.
    EXPECT_EQ(FormatLogRecord(at(-1), "x", {}), "time=1969-12-31T23:59:59.999Z level=INFO msg=x\n");
  }
  {
    // POSIX TZ offsets count west as positive, so "IST-5:30" is five and a half hours east:
    // 14:05:09 UTC prints as 19:35:09 with a +05:30 suffix.
    ScopedTZ india("IST-5:30");
    EXPECT_EQ(FormatLogRecord(at(1772373909005), "m", {{"b", true}}),
              "time=2026-03-01T19:35:09.005+05:30 level=INFO msg=m b=true\n");
  }
  {
    // "XST+3" is three hours west, so 14:05:09 UTC prints as 11:05:09-03:00, and whole seconds
    // still carry ".000".
    ScopedTZ west("XST+3");
    EXPECT_EQ(FormatLogRecord(at(1772373909000), "m", {{"n", int64_t{-1}}}),
              "time=2026-03-01T11:05:09.000-03:00 level=INFO msg=m n=-1\n");
  }
}

TEST(Log, Quoting) {
  struct Case {
    const char* value;
    const char* want;
  };
  const Case kCases[] = {
      {"/v1/embed", "/v1/embed"},
      {"C:\\models\\x", "C:\\models\\x"},  // a backslash alone stays bare
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"del\x7f", "\"del\\x7f\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},           // printable non-ASCII stays bare
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},      // a non-ASCII space is quoted
      {"bad\xff", "\"bad\\xff\""},              // so are bytes that are not UTF-8
      {"zw\xe2\x80\x8b", "\"zw\\u200b\""},      // and format characters
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    std::string out;
    // AppendLogValue appends, so starting from an empty out leaves exactly the rendered value to
    // compare.
    AppendLogValue(out, c.value);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Log, WholeLinesFromManyThreads) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    Logger log(f);
    std::vector<std::thread> threads;
    const std::string long_value(3000, 'v');  // longer than a stdio buffer line
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        // Each record is over 3000 bytes, so output written in pieces could let threads interleave
        // inside a line; the regex and length checks below would catch that.
        for (int i = 0; i < 300; ++i) log.Info("request", {{"thread", t}, {"i", i}, {"pad", long_value}});
      });
    }
    for (std::thread& th : threads) th.join();
  }
  // The logger's block has ended and every thread has joined before the file is read back from its
  // start.
  std::rewind(f);
  std::string all;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  std::fclose(f);
  std::istringstream lines(all);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_THAT(line, ::testing::MatchesRegex("time=[-0-9T:.+Z]+ level=INFO msg=request thread=[0-7] i=[0-9]+ pad=v+"));
    // Whatever follows the last "pad=" must be exactly the 3000 'v's; a torn or merged line
    // changes that count.
    ASSERT_EQ(line.size() - line.rfind("pad=") - 4, 3000u);
  }
  // 8 threads × 300 records gives 2400 lines, so none were lost or run together.
  EXPECT_EQ(count, 8 * 300);
}

}  // namespace
}  // namespace base
