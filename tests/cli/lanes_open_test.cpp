// The lane count of the service and the threads of each lane's model.
#include "cli/lanes_open.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace cli {
namespace {

TEST(ModelLanes, CountFromThreadsOrTheEnvironment) {
  struct Case {
    const char* env;  // nullptr: unset
    int64_t threads;
    int want;         // 0: refused
  } const kCases[] = {
      {nullptr, 2, 2}, {nullptr, 1, 2}, {nullptr, 4, 4}, {nullptr, 100, 8}, {"", 3, 3},
      {"1", 8, 1},     {"64", 2, 64},   {"16", 2, 16},   {"0", 2, 0},       {"65", 2, 0},
      {"-1", 2, 0},    {"2x", 2, 0},    {" 2", 2, 0},    {"100", 2, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " threads " + std::to_string(c.threads));
    if (c.env) {
      ::setenv("SPEAKER_MODEL_LANES", c.env, 1);
    } else {
      ::unsetenv("SPEAKER_MODEL_LANES");
    }
    base::Result<int> n = ModelLaneCount(c.threads);
    if (c.want == 0) {
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(n.error().text(), std::string("SPEAKER_MODEL_LANES: not a whole number from 1 to 64: \"") + c.env + "\"");
    } else {
      ASSERT_TRUE(n.ok()) << n.error().text();
      EXPECT_EQ(*n, c.want);
    }
  }
  ::unsetenv("SPEAKER_MODEL_LANES");
}

TEST(ModelLanes, ThreadsAreSharedOut) {
  EXPECT_EQ(LaneThreads(2, 2), 1);
  EXPECT_EQ(LaneThreads(8, 2), 4);
  EXPECT_EQ(LaneThreads(1, 4), 1);
  EXPECT_EQ(LaneThreads(0, 2), 1);
  // Too many for an extractor: passed on for its own refusal.
  EXPECT_EQ(LaneThreads(1000, 2), 1000);
}

}  // namespace
}  // namespace cli
