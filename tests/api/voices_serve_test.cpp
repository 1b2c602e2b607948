// The voices routes through the real server and the real SQLite library
// (and PostgreSQL when TINDREL_TEST_POSTGRES names a database): enrol,
// verify, identify and delete; keys that never see each other's voices; a
// voice of another model refused; erasure that leaves no vector in the
// files; every acknowledged enrolment kept across kill -9; a damaged file
// refused at start; a change through one server seen by another.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/run.h"
#include "voices/store.h"

namespace {

using testing_support::Child;
using testing_support::Outcome;
using testing_support::RunTindrel;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

// Starts every child from the model and runtime directories, with the API keys, voices, owners and
// port file given as std::nullopt; the entries of extra are applied last, so a test replaces any
// of these defaults by naming it.
Env assets(Env extra = {}) {
  Env env = {{"SPEAKER_MODEL_DIR", testing_support::ModelDir()},
             {"SPEAKER_RUNTIME_DIR", testing_support::RuntimeDir()},
             {"SPEAKER_API_KEYS", std::nullopt},
             {"SPEAKER_VOICES", std::nullopt},
             {"SPEAKER_VOICE_OWNERS", std::nullopt},
             {"SPEAKER_PORT_FILE", std::nullopt}};
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// Reads the whole file as bytes; a file that is missing or cannot be opened yields an empty
// string, which the port-file polling below takes as not written yet.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A server on a loopback port, started and waited for.
class Server {
 public:
  // Picks the mode from env: with SPEAKER_API_KEYS present the server is hosted and its port is
  // read from its log, otherwise it runs local and writes its port to a file. If neither gives an
  // address within about 30 s, base() stays empty, and each test asserts on that before it sends a
  // request.
  Server(const testing_support::TempDir& tmp, std::vector<std::string> args, Env env = {}) {
    // counter_ makes each Server's port file distinct, so two servers sharing one TempDir (two
    // replicas, or a restart on the same store) never read each other's port.
    const std::string port_file = tmp.path() + "/port" + std::to_string(counter_++);
    // Removes any file left at that path, so the polling below cannot read a port from an earlier
    // run.
    std::filesystem::remove(port_file);
    // Only the key's presence counts; an entry set to std::nullopt still selects hosted mode.
    const bool hosted = env.count("SPEAKER_API_KEYS") != 0;
    if (hosted) {
      // Port 0 lets the system choose a free port, which the server then reports in its log.
      args.insert(args.begin(), {"serve", "--listen", "127.0.0.1:0"});
    } else {
      args.insert(args.begin(), {"serve", "--local", "--port-file", port_file});
    }
    child_ = std::make_unique<Child>(args, assets(env));
    if (hosted) {
      child_->WaitForStderr("msg=listening", 30s);
      std::smatch m;
      const std::string err = child_->Stderr();
      if (std::regex_search(err, m, std::regex("addr=127\\.0\\.0\\.1:(\\d+)"))) base_ = "http://127.0.0.1:" + m[1].str();
    } else {
      // 1500 polls at 20 ms each give the local server about 30 s to write its port file.
      for (int i = 0; i < 1500 && base_.empty(); ++i) {
        const std::string port = readFile(port_file);
        if (!port.empty()) base_ = "http://127.0.0.1:" + port;
        std::this_thread::sleep_for(20ms);
      }
    }
  }
  const std::string& base() const { return base_; }
  Child& child() { return *child_; }

 private:
  // Shared by every Server in the test process, and never reset between tests.
  static inline int counter_ = 0;
  std::unique_ptr<Child> child_;
  std::string base_;
};

// curl with `args`; the output is "<body>\n<status>".
std::string curl(std::vector<std::string> args) {
  // -sS hides the progress meter but keeps error messages, and -w appends a newline and the HTTP
  // status. A JSON body that ends in a newline therefore reads as "...}\n\n200", the form the
  // tests match.
  args.insert(args.begin(), {"-sS", "--max-time", "60", "-w", "\n%{http_code}"});
  return RunTindrel(args, {}, "/usr/bin/curl").out;
}

// std::to_string prints six fixed decimals, so each component is sent rounded to that precision,
// and a value below 5e-7 in magnitude is sent as zero.
std::string embeddingJson(const std::vector<float>& v) {
  std::string s = "{\"embedding\":[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) s += ',';
    s += std::to_string(v[i]);
  }
  return s + "]}";
}

// A unit vector along dimension i; i must lie in [0, kDim), which is why callers reduce their
// index modulo voices::kDim.
std::vector<float> axis(int i) {
  std::vector<float> v(voices::kDim, 0.0f);
  v[static_cast<size_t>(i)] = 1;
  return v;
}

// An empty key adds no Authorization header at all; a hosted server answers such a request with
// 401.
std::vector<std::string> withKey(const std::string& key, std::vector<std::string> args) {
  if (!key.empty()) args.insert(args.begin(), {"-H", "Authorization: Bearer " + key});
  return args;
}

// path_name is appended to the URL as it is, so callers pass names already percent-encoded.
std::string enrolVector(const std::string& base, const std::string& path_name, const std::vector<float>& v,
                        const std::string& key = "") {
  return curl(withKey(key, {"-H", "Content-Type: application/json", "--data-binary", embeddingJson(v),
                            base + "/v1/voices/" + path_name}));
}

std::string postVector(const std::string& url, const std::vector<float>& v, const std::string& key = "") {
  return curl(withKey(key, {"-H", "Content-Type: application/json", "--data-binary", embeddingJson(v), url}));
}

// The leading @ makes curl send the contents of the fixture file as the body, not its path.
std::string postAudio(const std::string& url, const std::string& fixture) {
  return curl({"-H", "Content-Type: audio/wav", "--data-binary", "@" + testing_support::Fixture(fixture), url});
}

// The text after the last newline, which is the status code written by -w. With no newline at all,
// rfind gives npos, npos + 1 wraps to 0, and the whole answer is returned.
std::string status(const std::string& answer) { return answer.substr(answer.rfind('\n') + 1); }

TEST(VoicesServe, EnrolVerifyIdentifyDeleteOnSqlite) {
  testing_support::TempDir tmp;
  // The store sits in a directory that does not exist yet, so the check below also shows that
  // listing voices creates neither the directory nor the file.
  const std::string db = tmp.path() + "/store/voices.db";
  Server s(tmp, {"--voices", db});
  ASSERT_FALSE(s.base().empty()) << s.child().Stderr();
  const std::string& b = s.base();
  // Nothing is created by reading.
  EXPECT_THAT(curl({b + "/v1/voices"}), testing::HasSubstr("\"voices\":[]}\n\n200"));
  EXPECT_FALSE(std::filesystem::exists(db));

  EXPECT_THAT(postAudio(b + "/v1/voices/male", "male_1.wav"), testing::HasSubstr("\"name\":\"male\",\"samples\":1,"));
  // A second enrolment under the same name adds a sample to the existing voice, so its count goes
  // from 1 to 2.
  EXPECT_THAT(postAudio(b + "/v1/voices/male", "male_1.wav"), testing::HasSubstr("\"samples\":2,"));
  EXPECT_THAT(postAudio(b + "/v1/voices/female", "female_1.wav"), testing::HasSubstr("\"samples\":1,"));
  // A name with a slash, a percent sign and UTF-8, one path segment.
  EXPECT_EQ(status(enrolVector(b, "a%2Fb%25%C3%A9", axis(3))), "200");
  EXPECT_THAT(curl({b + "/v1/voices/a%2Fb%25%C3%A9"}), testing::HasSubstr("\"name\":\"a/b%\xC3\xA9\""));

  const std::string same = postAudio(b + "/v1/voices/male/verify", "male_1.wav");
  EXPECT_THAT(same, testing::StartsWith("{\"cosine\":"));
  EXPECT_THAT(same, testing::HasSubstr(",\"name\":\"male\",\"same\":true,\"threshold\":"));
  EXPECT_THAT(same, testing::EndsWith("}\n\n200"));
  // A threshold just below 1 makes another speaker's voice fail the comparison, and the answer
  // echoes the threshold it used.
  const std::string other = postAudio(b + "/v1/voices/female/verify?threshold=0.9999", "male_1.wav");
  EXPECT_THAT(other, testing::HasSubstr("\"same\":false,\"threshold\":0.9999}"));

  const std::string id = postAudio(b + "/v1/identify?top=2", "male_1.wav");
  EXPECT_THAT(id, testing::StartsWith("{\"matches\":[{\"cosine\":"));
  EXPECT_THAT(id, testing::HasSubstr("\"name\":\"male\",\"same\":true},{"));
  EXPECT_THAT(id, testing::HasSubstr("\"other_models\":0,"));

  // After a delete, a second delete of the same name answers no_voice, identify no longer returns
  // it, and fetching it gives 404.
  EXPECT_EQ(curl({"-X", "DELETE", b + "/v1/voices/male"}), "{\"deleted\":\"male\"}\n\n200");
  EXPECT_THAT(curl({"-X", "DELETE", b + "/v1/voices/male"}), testing::HasSubstr("\"no_voice\""));
  EXPECT_THAT(postAudio(b + "/v1/identify?top=5", "male_1.wav"), testing::Not(testing::HasSubstr("\"male\"")));
  EXPECT_THAT(curl({b + "/v1/voices/male"}), testing::EndsWith("404"));

  struct Bad {
    std::string path, code;
  };
  // Invalid UTF-8, an embedded NUL, a name of 257 bytes, and an unescaped slash that makes a
  // second path segment are each refused as bad_name.
  const Bad kBad[] = {{"%FF", "bad_name"}, {"a%00b", "bad_name"}, {std::string(257, 'n'), "bad_name"},
                      {"x/other", "bad_name"}};
  for (const Bad& c : kBad) {
    SCOPED_TRACE(c.path);
    EXPECT_THAT(enrolVector(b, c.path, axis(1)), testing::HasSubstr("\"code\":\"" + c.code + "\""));
  }
  // An all-zero vector is refused as bad_vector, and top=0 on identify is refused as bad_request.
  EXPECT_THAT(postVector(b + "/v1/voices/v", std::vector<float>(voices::kDim, 0.0f)),
              testing::HasSubstr("\"bad_vector\""));
  EXPECT_THAT(postVector(b + "/v1/identify?top=0", axis(1)), testing::HasSubstr("\"bad_request\""));
  // The catalogue (two voices left, about a KiB each) counts against the
  // memory budget while nothing else is held.
  std::smatch used;
  const std::string metrics = curl({b + "/metrics"});
  ASSERT_TRUE(std::regex_search(metrics, used, std::regex("\ntindrel_memory_budget_in_use_bytes (\\d+)")));
  // Two voices remain after the delete, so the budget in use must be at least twice 768 bytes.
  EXPECT_GE(std::stoll(used[1].str()), 2 * 768);
  EXPECT_THAT(metrics, testing::HasSubstr("\ntindrel_voices{store=\"sqlite\"} 2\n"));
  const std::string log = s.child().Stderr();
  EXPECT_THAT(log, testing::HasSubstr("msg=\"voice enrolled\" owner=local name=male samples=2"));
  EXPECT_THAT(log, testing::HasSubstr("msg=\"voice deleted\" owner=local name=male"));
}

TEST(VoicesServe, AKeySeesOnlyItsOwnVoices) {
  testing_support::TempDir tmp;
  const std::string db = tmp.path() + "/voices.db";
  const std::string k1 = "first-key-Qx81", k2 = "second-key-Zr42", k3 = "rotated-key-Mm07";
  // k2 and k3 both map to the owner team, while k1 has no entry in SPEAKER_VOICE_OWNERS.
  Server s(tmp, {"--voices", db}, {{"SPEAKER_API_KEYS", k1 + "," + k2 + "," + k3}, {"SPEAKER_VOICE_OWNERS", "team=" + k2 + ",team=" + k3}});
  ASSERT_FALSE(s.base().empty()) << s.child().Stderr();
  const std::string& b = s.base();
  EXPECT_EQ(status(enrolVector(b, "ann", axis(0), k1)), "200");
  // Every route reached with k2, whether list, fetch, delete, identify or verify, behaves as if
  // k1's voice "ann" did not exist.
  EXPECT_THAT(curl(withKey(k2, {b + "/v1/voices"})), testing::HasSubstr("\"voices\":[]}"));
  EXPECT_THAT(curl(withKey(k2, {b + "/v1/voices/ann"})), testing::EndsWith("404"));
  EXPECT_THAT(curl(withKey(k2, {"-X", "DELETE", b + "/v1/voices/ann"})), testing::EndsWith("404"));
  EXPECT_THAT(postVector(b + "/v1/identify", axis(0), k2), testing::HasSubstr("\"matches\":[]"));
  EXPECT_THAT(postVector(b + "/v1/voices/ann/verify", axis(0), k2), testing::EndsWith("404"));
  // Without a key: refused before anything is read.
  EXPECT_THAT(curl({b + "/v1/voices"}), testing::EndsWith("401"));
  // The rotated key shares its owner with the key it replaces.
  EXPECT_EQ(status(enrolVector(b, "bea", axis(1), k2)), "200");
  EXPECT_THAT(curl(withKey(k3, {b + "/v1/voices"})), testing::HasSubstr("\"name\":\"bea\""));
  EXPECT_THAT(curl(withKey(k1, {b + "/v1/voices"})), testing::Not(testing::HasSubstr("\"bea\"")));
  EXPECT_THAT(curl(withKey(k1, {b + "/v1/voices"})), testing::HasSubstr("\"name\":\"ann\""));
  // After a SIGINT shutdown, the database and its write-ahead log together must not contain any
  // key's text.
  s.child().Signal(SIGINT);
  s.child().Wait(20s);
  const std::string bytes = readFile(db) + readFile(db + "-wal");
  ASSERT_FALSE(bytes.empty());
  for (const std::string& k : {k1, k2, k3}) EXPECT_EQ(bytes.find(k), std::string::npos) << k;
}

TEST(VoicesServe, AVoiceOfAnotherModelIsNeverCompared) {
  testing_support::TempDir tmp;
  const std::string db = tmp.path() + "/voices.db";
  {
    // The store is opened directly, and closed when this block ends, to write a voice under a
    // model digest the running server does not use.
    base::Result<std::unique_ptr<voices::Store>> store = voices::OpenStore(db);
    ASSERT_TRUE(store.ok()) << store.error().text();
    voices::Op op;
    op.owner = "local";
    op.name = "old";
    op.model = "sha256:" + std::string(64, '0');
    op.sample = axis(0);
    std::vector<voices::OpResult> r(1);
    ASSERT_TRUE((*store)->Apply({&op, 1}, r).ok());
  }
  Server s(tmp, {"--voices", db});
  ASSERT_FALSE(s.base().empty()) << s.child().Stderr();
  const std::string& b = s.base();
  // A voice of another model answers 409 other_model on both verify and enrol. Identify skips it
  // and only counts it in other_models, while the listing still shows its model.
  EXPECT_THAT(postVector(b + "/v1/voices/old/verify", axis(0)),
              testing::AllOf(testing::HasSubstr("\"code\":\"other_model\""), testing::EndsWith("409")));
  EXPECT_THAT(enrolVector(b, "old", axis(0)),
              testing::AllOf(testing::HasSubstr("\"code\":\"other_model\""), testing::EndsWith("409")));
  const std::string id = postVector(b + "/v1/identify", axis(0));
  EXPECT_THAT(id, testing::HasSubstr("\"matches\":[]"));
  EXPECT_THAT(id, testing::HasSubstr("\"other_models\":1"));
  EXPECT_THAT(curl({b + "/v1/voices"}), testing::HasSubstr("\"model\":\"sha256:000"));
}

TEST(VoicesServe, DeletionErasesTheVectorFromTheFiles) {
  testing_support::TempDir tmp;
  const std::string db = tmp.path() + "/voices.db";
  std::vector<float> v(voices::kDim);
  // Sine values give a vector whose stored bytes are distinctive enough to search for in the raw
  // files.
  for (int i = 0; i < voices::kDim; ++i) v[static_cast<size_t>(i)] = static_cast<float>(std::sin(i * 1.7 + 0.3));
  {
    Server s(tmp, {"--voices", db});
    ASSERT_FALSE(s.base().empty());
    ASSERT_EQ(status(enrolVector(s.base(), "gone", v)), "200");
    ASSERT_EQ(status(enrolVector(s.base(), "kept", axis(2))), "200");
    // The SIGINT shutdown must exit with status 0 before the store is reopened directly below.
    s.child().Signal(SIGINT);
    ASSERT_EQ(s.child().Wait(20s), 0);
  }
  std::string stored;
  {
    base::Result<std::unique_ptr<voices::Store>> store = voices::OpenStore(db);
    ASSERT_TRUE(store.ok()) << store.error().text();
    base::Result<std::optional<voices::Voice>> gone = (*store)->Fetch("local", "gone");
    ASSERT_TRUE(gone.ok() && gone->has_value());
    // The bytes the store holds for this voice's sum, later searched for in the raw database
    // files.
    stored = voices::VectorBlob((*gone)->sum);
  }
  // The vector is in the files before the deletion (so the check below can fail).
  ASSERT_NE((readFile(db) + readFile(db + "-wal")).find(stored), std::string::npos);
  {
    Server s(tmp, {"--voices", db});
    ASSERT_FALSE(s.base().empty());
    ASSERT_EQ(curl({"-X", "DELETE", s.base() + "/v1/voices/gone"}), "{\"deleted\":\"gone\"}\n\n200");
    // Acknowledged: already gone from both files, while the server runs.
    const std::string now = readFile(db) + readFile(db + "-wal");
    // The whole blob, its first 64 bytes and the name itself must all be gone from both files once
    // the delete is acknowledged, while the server still runs.
    EXPECT_EQ(now.find(stored), std::string::npos);
    EXPECT_EQ(now.find(stored.substr(0, 64)), std::string::npos);
    EXPECT_EQ(now.find("gone"), std::string::npos);
    EXPECT_THAT(curl({s.base() + "/v1/voices"}), testing::HasSubstr("\"name\":\"kept\""));
  }
}

TEST(VoicesServe, EveryAcknowledgedEnrolmentSurvivesKill9) {
  testing_support::TempDir tmp;
  const std::string db = tmp.path() + "/voices.db";
  std::vector<std::string> acknowledged;
  {
    Server s(tmp, {"--voices", db});
    ASSERT_FALSE(s.base().empty());
    std::mutex mu;
    std::atomic<int> next{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      // Each thread enrols a fresh name, since next++ never hands out the same number twice, and
      // records a name only after a 200 answer.
      clients.emplace_back([&] {
        while (!stop) {
          const std::string name = "v" + std::to_string(next++);
          const std::string a = enrolVector(s.base(), name, axis(next % voices::kDim));
          if (status(a) == "200") {
            std::lock_guard lock(mu);
            acknowledged.push_back(name);
          }
        }
      });
    }
    // The loop waits for 40 acknowledged enrolments, or gives up after about 4 s, before killing
    // the server.
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(mu);
        if (acknowledged.size() >= 40) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // stop is set only after the kill, so requests still in flight fail, and their names are never
    // recorded as acknowledged.
    s.child().Signal(SIGKILL);
    stop = true;
    for (std::thread& c : clients) c.join();
  }
  ASSERT_GE(acknowledged.size(), 10u);
  // A fresh server on the same file must list every acknowledged name with exactly one sample.
  Server again(tmp, {"--voices", db});
  ASSERT_FALSE(again.base().empty()) << again.child().Stderr();
  const std::string list = curl({again.base() + "/v1/voices"});
  for (const std::string& name : acknowledged) {
    EXPECT_THAT(list, testing::HasSubstr("\"name\":\"" + name + "\",\"samples\":1,")) << name;
  }
  // Nothing half-written: every voice listed has one whole sample.
  EXPECT_THAT(list, testing::Not(testing::HasSubstr("\"samples\":0")));
  EXPECT_THAT(list, testing::Not(testing::HasSubstr("\"samples\":2")));
}

TEST(VoicesServe, ADamagedFileStopsTheStart) {
  testing_support::TempDir tmp;
  struct Case {
    const char* what;
    std::string bytes;
    const char* want;
  };
  // A real store cut short, and bytes that are no database at all.
  std::string real;
  {
    const std::string db = tmp.path() + "/real.db";
    base::Result<std::unique_ptr<voices::Store>> store = voices::OpenStore(db);
    ASSERT_TRUE(store.ok());
    std::vector<voices::Op> ops;
    for (int i = 0; i < 200; ++i) {
      voices::Op op;
      op.owner = "local";
      op.name = "n" + std::to_string(i);
      op.model = "m";
      op.sample = axis(i % voices::kDim);
      ops.push_back(op);
    }
    std::vector<voices::OpResult> r(ops.size());
    // All 200 operations go through a single Apply; resetting the store closes it before its file
    // is read.
    ASSERT_TRUE((*store)->Apply(ops, r).ok());
    store->reset();
    real = readFile(db);
    ASSERT_GT(real.size(), 20000u);
  }
  std::string scribbled = real;
  // Every third byte from offset 4096 on is overwritten, while the first 4096 bytes stay as
  // written.
  for (size_t i = 4096; i < scribbled.size(); i += 3) scribbled[i] = static_cast<char>(0x5a);
  const Case kCases[] = {{"garbage", std::string(8192, 'x'), "is damaged"},
                         {"scribbled pages", scribbled, "is damaged"},
                         {"cut short", real.substr(0, real.size() / 2), "is damaged"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string db = tmp.Write(std::string(c.what) + ".db", c.bytes);
    // Each damaged file must stop the start with exit status 1 and a message naming the file.
    const Outcome o = RunTindrel({"serve", "--local", "--port-file", tmp.path() + "/p", "--voices", db}, assets());
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, testing::HasSubstr("voices store " + db + " " + c.want)) << o.err;
  }
}

TEST(VoicesServe, PostgresReplicasSeeEachOthersChanges) {
  const char* url = std::getenv("TINDREL_TEST_POSTGRES");
  // Without a database URL the test is skipped rather than failed.
  if (url == nullptr || *url == '\0') GTEST_SKIP() << "TINDREL_TEST_POSTGRES is not set (.ci/run sets it)";
  testing_support::TempDir tmp;
  const std::string keys = "replica-key-a";
  Env env = {{"SPEAKER_API_KEYS", keys}, {"SPEAKER_VOICE_OWNERS", "replica-test=" + keys}};
  Server a(tmp, {"--voices", url}, env);
  Server b(tmp, {"--voices", url}, env);
  ASSERT_FALSE(a.base().empty()) << a.child().Stderr();
  ASSERT_FALSE(b.base().empty()) << b.child().Stderr();
  // The process id keeps the name apart from other runs that share the same database.
  const std::string name = "pg-" + std::to_string(::getpid());
  ASSERT_EQ(status(enrolVector(a.base(), name, axis(5), keys)), "200");
  // Seen by the other server's identify within a second.
  bool seen = false;
  // Server b's identify is polled every 20 ms for up to one second until it names the new voice.
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (!seen && std::chrono::steady_clock::now() < until) {
    seen = postVector(b.base() + "/v1/identify", axis(5), keys).find("\"name\":\"" + name + "\"") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(seen);
  // A deletion acknowledged by one server: no later answer of the other names the voice.
  ASSERT_EQ(curl(withKey(keys, {"-X", "DELETE", a.base() + "/v1/voices/" + name})),
            "{\"deleted\":\"" + name + "\"}\n\n200");
  // Unlike the enrolment, the delete is checked without polling: b's very next answers must
  // already omit the name.
  EXPECT_THAT(postVector(b.base() + "/v1/identify", axis(5), keys), testing::Not(testing::HasSubstr(name)));
  EXPECT_THAT(curl(withKey(keys, {b.base() + "/v1/voices/" + name})), testing::EndsWith("404"));
  EXPECT_THAT(postVector(b.base() + "/v1/voices/" + name + "/verify", axis(5), keys), testing::EndsWith("404"));
}

}  // namespace
