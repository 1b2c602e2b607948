// The plain HTTP records (HeaderList) and the memory budget's pieces.
#include "http/budget.h"
#include "http/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http {
namespace {

TEST(HeaderList, KeepsFieldsInOrderAndTakesLittleMoreThanTheirText) {
  HeaderList h = {{"Content-Type", "audio/wav"}, {"X", ""}, {"", "v"}, {"content-type", "second"}};
  ASSERT_EQ(h.size(), 4u);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& [k, v] : h) seen.emplace_back(k, v);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"Content-Type", "audio/wav"}, {"X", ""}, {"", "v"}, {"content-type", "second"}}));
  Request r;
  r.headers = h;
  EXPECT_EQ(r.Header("CONTENT-TYPE"), "audio/wav");  // the first one
  EXPECT_EQ(r.Header("x"), "");
  EXPECT_FALSE(r.Header("missing").has_value());

  // A head of 100 000 one-byte fields ("a:\r\n" on the wire, 400 000
  // bytes) held in at most 9 bytes a field.
  HeaderList many;
  many.Reserve(100000, 100000);
  for (int i = 0; i < 100000; ++i) many.emplace_back("a", "");
  many.ShrinkToFit();
  EXPECT_EQ(many.size(), 100000u);
  EXPECT_LE(many.MemoryBytes(), 9u * 100000 + 64);
}

TEST(MemoryBudget, SharesTakeWhatFitsAndGiveItBack) {
  MemoryBudget budget(1000);
  {
    BudgetShare a(&budget), b(&budget);
    EXPECT_TRUE(a.GrowTo(600));
    EXPECT_TRUE(a.GrowTo(500));  // never shrinks
    EXPECT_EQ(a.held(), 600);
    EXPECT_FALSE(b.GrowTo(401));
    EXPECT_EQ(b.held(), 0);
    EXPECT_TRUE(b.GrowTo(400));
    EXPECT_EQ(budget.in_use(), 1000);
    a.Release();
    EXPECT_EQ(budget.in_use(), 400);
    EXPECT_TRUE(b.GrowTo(1000));
  }
  EXPECT_EQ(budget.in_use(), 0);
}

TEST(MemoryBudget, EveryReleaseIsReportedHoweverTheShareEnds) {
  MemoryBudget budget(1000);
  std::vector<int64_t> released;
  budget.SetReleaseHook([&](int64_t n) { released.push_back(n); });
  {
    BudgetShare head(&budget), body(&budget);
    EXPECT_TRUE(head.GrowTo(700));
    head.ShrinkTo(100);  // a parsed head keeps what it occupies
    EXPECT_EQ(head.held(), 100);
    EXPECT_TRUE(body.GrowTo(900));
    body.GrowAnyway(950);  // past the limit, for what must not be refused
    EXPECT_EQ(budget.in_use(), 1050);
    EXPECT_FALSE(head.GrowTo(101));
    body.Release();
  }  // the head's share ends with its scope
  EXPECT_EQ(budget.in_use(), 0);
  EXPECT_EQ(released, (std::vector<int64_t>{600, 950, 100}));
}

TEST(MemoryBudget, MetersAskAStepAheadAndStopAtTheFirstRefusal) {
  std::vector<int64_t> asked;
  int64_t room = int64_t{3} << 20;
  MemoryMeter meter([&](int64_t total) {
    asked.push_back(total);
    return total <= room;
  });
  EXPECT_TRUE(meter.Add(100));
  EXPECT_TRUE(meter.Add(1000));
  ASSERT_EQ(asked.size(), 1u);  // once, a MiB ahead of the first count
  EXPECT_EQ(asked[0], 100 + (1 << 20));
  EXPECT_TRUE(meter.Add(-1100));  // given back: no asking
  EXPECT_TRUE(meter.Add((2 << 20) + 5000));
  // A MiB ahead does not fit, the count alone does.
  EXPECT_EQ(asked, (std::vector<int64_t>{100 + (1 << 20), (2 << 20) + 5000 + (1 << 20), (2 << 20) + 5000}));
  EXPECT_FALSE(meter.Add(int64_t{1} << 20));
  room = int64_t{1} << 40;
  EXPECT_FALSE(meter.Add(1));  // refused stays refused
  EXPECT_EQ(meter.total(), (3 << 20) + 5001);

  MemoryMeter unbounded;
  EXPECT_TRUE(unbounded.Add(int64_t{1} << 50));
}

TEST(MemoryBudget, ByteCounts) {
  struct Case {
    const char* text;
    int64_t want;  // -1: refused
  };
  const Case kCases[] = {
      {"536870912", 536870912}, {"512M", int64_t{512} << 20}, {"2G", int64_t{2} << 30}, {"64K", 65536},
      {"1", 1},                 {"", -1},                     {"0", -1},                {"-5", -1},
      {"12MB", -1},             {"1.5G", -1},                 {" 1", -1},               {"G", -1},
      {"9223372036854775807G", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    base::Result<int64_t> r = ParseByteCount(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), std::string("SPEAKER_MEMORY_BUDGET: not a byte count: \"") + c.text + "\"");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, c.want);
    }
  }
  EXPECT_GT(MemoryAvailable(), 0);
}

}  // namespace
}  // namespace http
