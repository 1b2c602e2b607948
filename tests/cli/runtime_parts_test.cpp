// The runtime command's small parts: the progress line, the duration text
// and the test tone.
#include <gtest/gtest.h>

#include <cmath>

#include "cli/duration.h"
#include "cli/progress.h"
#include "cli/test_tone.h"

namespace cli {
namespace {

using namespace std::chrono_literals;

TEST(ProgressPrinter, ThrottledOverwritingLinesEndingAtTheTotal) {
  std::string out;
  ProgressPrinter p("  model", [&](std::string_view s) { out += s; });
  const auto t0 = ProgressPrinter::Clock::time_point{};
  constexpr int64_t kMB = 1 << 20;
  p.Update(1 * kMB, 25 * kMB + 7, t0);              // first call always prints
  p.Update(2 * kMB, 25 * kMB + 7, t0 + 499ms);      // too soon
  p.Update(3 * kMB, 25 * kMB + 7, t0 + 500ms);      // 500 ms later
  p.Update(25 * kMB + 7, 25 * kMB + 7, t0 + 501ms); // the end prints at once
  EXPECT_EQ(out,
            "\r  model   3% (1/25 MB)"
            "\r  model  11% (3/25 MB)"
            "\r  model 100% (25/25 MB)\n");

  std::string unknown;
  ProgressPrinter q("  libs ", [&](std::string_view s) { unknown += s; });
  q.Update(5 * kMB + 1, 0, t0);
  q.Update(6 * kMB, -1, t0 + 1s);
  EXPECT_EQ(unknown, "\r  libs  5 MB\r  libs  6 MB");

  // A body longer than the announced total shows more than 100 % and no
  // line feed.
  std::string over;
  ProgressPrinter r("  model", [&](std::string_view s) { over += s; });
  r.Update(30 * kMB, 26500000, t0);
  EXPECT_EQ(over, "\r  model 118% (30/25 MB)");
}

TEST(FormatDuration, LikeGoDurationsAfterRoundingToMilliseconds) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } const kCases[] = {
      {0ns, "0s"},
      {499999ns, "0s"},
      {500000ns, "1ms"},  // halves away from zero
      {153ms, "153ms"},
      {152600us, "153ms"},
      {999ms + 500us, "1s"},
      {2s, "2s"},
      {1500ms, "1.5s"},
      {1234ms, "1.234s"},
      {1050ms, "1.05s"},
      {62500ms, "1m2.5s"},
      {60s, "1m0s"},
      {3603s, "1h0m3s"},
      {-1500ms, "-1.5s"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(TestTone, BhaskaraSineOfA180HzToneAtPeakPointThree) {
  struct Case {
    double phase, want;
  } const kCases[] = {
      {0, 0},
      {3.14159265358979 / 2, 1},
      {-3.14159265358979 / 2, -1},
      {3.14159265358979 / 6, 0.5},  // Bhaskara is exact at 30 degrees
      {2 * 3.14159265358979 + 3.14159265358979 / 2, 1},
      {-7 * 3.14159265358979 / 2, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.phase);
    EXPECT_NEAR(sinApprox(c.phase), c.want, 1e-12);
  }
  EXPECT_TRUE(std::isnan(sinApprox(NAN)));
  EXPECT_TRUE(std::isfinite(sinApprox(INFINITY)) || std::isnan(sinApprox(INFINITY))) << "returns, never loops";

  const std::vector<float> tone = TestTone();
  ASSERT_EQ(tone.size(), 48000u);
  float peak = 0;
  for (float s : tone) peak = std::max(peak, std::fabs(s));
  EXPECT_NEAR(peak, 0.3f, 1e-3);
  // Sample 10: phase 2*10*3.14159265*180/16000, computed the documented way.
  const double phase = (2.0 * 10) * 3.14159265 * 180 / 16000;
  EXPECT_EQ(tone[10], static_cast<float>(sinApprox(phase) * 0.3));
  // 180 Hz at 16 kHz: 1080 sign changes in 3 s (two per period).
  int crossings = 0;
  for (size_t i = 1; i < tone.size(); ++i) crossings += (tone[i - 1] < 0) != (tone[i] < 0);
  EXPECT_NEAR(crossings, 1080, 2);
}

}  // namespace
}  // namespace cli
