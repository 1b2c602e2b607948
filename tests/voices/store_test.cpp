// One table of behaviour that every Store must show, run on SQLite (always,
// the real library) and on PostgreSQL when TINDREL_TEST_POSTGRES names a
// database (.ci/run starts a throwaway cluster and sets it).
#include "voices/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/run.h"

namespace {

using voices::Op;
using voices::OpResult;
using Outcome = OpResult::Outcome;

// A one-hot vector of length kDim with `scale` at index i. Different indices give orthogonal
// samples, so sums stay easy to check.
std::vector<float> axis(int i, float scale = 1) {
  std::vector<float> v(voices::kDim, 0.0f);
  v[static_cast<size_t>(i)] = scale;
  return v;
}

Op enrol(std::string owner, std::string name, std::string model, std::vector<float> sample) {
  Op op;
  op.kind = Op::Kind::kEnrol;
  op.owner = std::move(owner);
  op.name = std::move(name);
  op.model = std::move(model);
  op.sample = std::move(sample);
  return op;
}

Op erase(std::string owner, std::string name) {
  Op op;
  op.kind = Op::Kind::kDelete;
  op.owner = std::move(owner);
  op.name = std::move(name);
  return op;
}

// Names that must travel through every layer unchanged.
const std::string kOdd[] = {"a/b", "100%", "Zoë \"Z\" O'Brien; DROP TABLE tindrel_voices;--", "日本語", "x\\y"};

// One batch, applied in a single Apply call, with the expected outcome of each op. The want and
// samples entries line up with batch by index.
struct Step {
  const char* what;
  std::vector<Op> batch;
  std::vector<Outcome> want;
  // -1 skips the sample-count check; it is used for refused enrolments and for deletes.
  std::vector<int64_t> samples;  // per op, for kDone enrolments; -1 = not checked
};

// The steps run in order on one store and build on each other. For example, the refused m2 sample
// relies on ann already being enrolled under m1.
std::vector<Step> steps() {
  std::vector<Step> s;
  s.push_back({"a new voice", {enrol("o1", "ann", "m1", axis(0))}, {Outcome::kDone}, {1}});
  s.push_back({"a second sample", {enrol("o1", "ann", "m1", axis(1))}, {Outcome::kDone}, {2}});
  // ann already exists under m1, so a sample from m2 is refused and its count stays at 2.
  s.push_back({"another model's sample refused", {enrol("o1", "ann", "m2", axis(2))}, {Outcome::kOtherModel}, {-1}});
  s.push_back({"the same name for another owner",
               {enrol("o2", "ann", "m2", axis(3))},
               {Outcome::kDone},
               {1}});
  // Within one batch, the second enrolment of bob must see the first, giving a count of 2 rather
  // than two separate counts of 1.
  s.push_back({"one batch, one voice twice, odd names",
               {enrol("o1", "bob", "m1", axis(4)), enrol("o1", "bob", "m1", axis(4)), enrol("o1", kOdd[0], "m1", axis(5)),
                enrol("o1", kOdd[1], "m1", axis(6)), enrol("o1", kOdd[2], "m1", axis(7)),
                enrol("o1", kOdd[3], "m1", axis(8)), enrol("o1", kOdd[4], "m1", axis(9))},
               {Outcome::kDone, Outcome::kDone, Outcome::kDone, Outcome::kDone, Outcome::kDone, Outcome::kDone,
                Outcome::kDone},
               {1, 2, 1, 1, 1, 1, 1}});
  // Deleting a voice that is already deleted reports kNoVoice, the same as deleting one that never
  // existed.
  s.push_back({"delete, then delete again, then one never made",
               {erase("o1", "bob"), erase("o1", "bob"), erase("o1", "nobody")},
               {Outcome::kDone, Outcome::kNoVoice, Outcome::kNoVoice},
               {-1, -1, -1}});
  // o3 has no ann although o1 and o2 do, so deletion must be limited to the owner named.
  s.push_back({"an owner deletes only its own", {erase("o3", "ann")}, {Outcome::kNoVoice}, {-1}});
  return s;
}

void runTable(voices::Store& store) {
  for (const Step& step : steps()) {
    SCOPED_TRACE(step.what);
    // results is sized to the batch before Apply, which fills one OpResult per op.
    std::vector<OpResult> results(step.batch.size());
    // A failed Apply stops the whole table, since every later step depends on the earlier ones.
    ASSERT_TRUE(store.Apply(step.batch, results).ok());
    for (size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(results[i].outcome, step.want[i]);
      if (step.samples[i] >= 0) {
        EXPECT_EQ(results[i].voice.samples, step.samples[i]);
      }
    }
  }
  // ann: two samples on two axes, so its sum is (1, 1, 0, ...).
  base::Result<std::optional<voices::Voice>> ann = store.Fetch("o1", "ann");
  ASSERT_TRUE(ann.ok()) << ann.error().text();
  ASSERT_TRUE(ann->has_value());
  EXPECT_EQ((*ann)->model, "m1");
  EXPECT_EQ((*ann)->samples, 2);
  // Sums are raw totals, not normalised: axis(0) plus axis(1) gives exactly 1 in each of the first
  // two places.
  EXPECT_EQ((*ann)->sum[0], 1.0f);
  EXPECT_EQ((*ann)->sum[1], 1.0f);
  EXPECT_EQ((*ann)->sum[2], 0.0f);
  // LE rather than LT, because both samples may land within the same millisecond.
  EXPECT_LE((*ann)->created_ms, (*ann)->updated_ms);

  base::Result<std::vector<voices::Voice>> all = store.LoadAll();
  ASSERT_TRUE(all.ok()) << all.error().text();
  std::vector<std::string> names;
  // A shared database may hold other owners' voices: only the table's count.
  for (const voices::Voice& v : *all) {
    if (v.owner == "o1" || v.owner == "o2" || v.owner == "o3") names.push_back(v.owner + ":" + v.name);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = {"o1:ann", "o2:ann"};
  // bob was deleted, so only ann for o1 and o2 remain, plus every odd name.
  for (const std::string& n : kOdd) want.push_back("o1:" + n);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  // Fetching each odd name by its exact bytes checks that it round-trips unchanged.
  for (const std::string& n : kOdd) {
    base::Result<std::optional<voices::Voice>> v = store.Fetch("o1", n);
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(v->has_value()) << n;
  }

  // Existing must return only the names that still exist for the owner: bob was deleted and nobody
  // never existed. The result is sorted before comparing, so its order is not checked.
  const std::string asked[] = {"ann", "bob", kOdd[2], "nobody"};
  base::Result<std::vector<std::string>> live = store.Existing("o1", asked);
  ASSERT_TRUE(live.ok()) << live.error().text();
  std::sort(live->begin(), live->end());
  std::vector<std::string> live_want = {"ann", kOdd[2]};
  std::sort(live_want.begin(), live_want.end());
  EXPECT_EQ(*live, live_want);

  base::Result<std::string> s1 = store.OwnerSecret();
  base::Result<std::string> s2 = store.OwnerSecret();
  ASSERT_TRUE(s1.ok()) << s1.error().text();
  ASSERT_TRUE(s2.ok());
  // Two calls must agree, so a second call returns the same 64-character value as the first
  // instead of a new one.
  EXPECT_EQ(*s1, *s2);
  EXPECT_EQ(s1->size(), 64u);
}

TEST(Store, SqliteBehaviour) {
  testing_support::TempDir tmp;
  // The deeper directory does not exist yet; the store must create it when it first writes.
  const std::string path = tmp.path() + "/deeper/voices.db";
  {
    // The enclosing scope destroys this store before the same file is opened again below.
    base::Result<std::unique_ptr<voices::Store>> store = voices::OpenStore(path);
    ASSERT_TRUE(store.ok()) << store.error().text();
    EXPECT_STREQ((*store)->Kind(), "sqlite");
    // Nothing is created before the first write.
    base::Result<std::vector<voices::Voice>> none = (*store)->LoadAll();
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    // LoadAll on a store whose file does not exist reads as empty and creates no file.
    EXPECT_FALSE(std::filesystem::exists(path));
    runTable(**store);
  }
  // Everything is there when the file is opened again.
  base::Result<std::unique_ptr<voices::Store>> again = voices::OpenStore(path);
  ASSERT_TRUE(again.ok()) << again.error().text();
  base::Result<std::vector<voices::Voice>> all = (*again)->LoadAll();
  ASSERT_TRUE(all.ok());
  // o1's ann, o2's ann and one voice per odd name: 2 + 5 = 7.
  EXPECT_EQ(all->size(), 2u + std::size(kOdd));
}

TEST(Store, PostgresBehaviour) {
  const char* url = std::getenv("TINDREL_TEST_POSTGRES");
  // An unset or empty variable skips the test instead of failing it.
  if (url == nullptr || *url == '\0') GTEST_SKIP() << "TINDREL_TEST_POSTGRES is not set (.ci/run sets it)";
  base::Result<std::unique_ptr<voices::Store>> store = voices::OpenStore(url);
  ASSERT_TRUE(store.ok()) << store.error().text();
  EXPECT_STREQ((*store)->Kind(), "postgres");
  // The table's owners are fixed: a database used before is cleared of
  // them first.
  std::vector<Op> wipe;
  // Only voices of o1, o2 and o3 are deleted; other owners' data in a shared database is left
  // alone.
  base::Result<std::vector<voices::Voice>> before = (*store)->LoadAll();
  ASSERT_TRUE(before.ok()) << before.error().text();
  for (const voices::Voice& v : *before) {
    if (v.owner == "o1" || v.owner == "o2" || v.owner == "o3") wipe.push_back(erase(v.owner, v.name));
  }
  std::vector<OpResult> wiped(wipe.size());
  // The wipe is applied even when empty, with an equally empty results vector.
  ASSERT_TRUE((*store)->Apply(wipe, wiped).ok());
  runTable(**store);
}

}  // namespace
