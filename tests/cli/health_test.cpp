// tindrel health against small loopback servers
// (tests/support/http_fixture.py, paths /health/<kind>/api/health).
#include <gtest/gtest.h>

#include <chrono>

#include "support/run.h"
#include "support/server.h"

namespace {

using testing_support::RunTindrel;
using testing_support::TestServer;

// Each case runs health with its arguments and checks the exit status, the exact standard output
// and the exact standard error.
TEST(Health, AnswersAndFailures) {
  TestServer srv;
  const std::string h = srv.base() + "/health/";
  std::string big;
  // The "big" body is 4096 bytes of (i*7)%251, for example 0, 7, 14, so it contains zero bytes and
  // values above 127, and the output has to come through unchanged.
  for (int i = 0; i < 4096; ++i) big += static_cast<char>((i * 7) % 251);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } const kCases[] = {
      {{"--url", h + "ok"}, 0, "{\"status\":\"ok\"}\n", ""},
      {{"--url", h + "ok///"}, 0, "{\"status\":\"ok\"}\n", ""},  // trailing slashes dropped
      {{"-url=" + h + "ok/"}, 0, "{\"status\":\"ok\"}\n", ""},
      {{"--url", h + "empty"}, 0, "", ""},
      {{"--url", h + "big"}, 0, big, ""},  // the first 4096 bytes only
      {{"--url", srv.base() + "/redirect/2/health/ok"}, 0, "{\"status\":\"ok\"}\n", ""},
      {{"--url", h + "down"}, 1, "", "tindrel: health: HTTP 503: down\n"},
      {{"--url", h + "e503"}, 1, "", "tindrel: health: HTTP 503: \n"},
      {{"--url", h + "c201"}, 1, "", "tindrel: health: HTTP 201: created\n"},
      {{"--url", h + "c204"}, 1, "", "tindrel: health: HTTP 204: \n"},
      {{"--url", srv.base()}, 1, "", "tindrel: health: HTTP 404: 404 page not found\n"},
      {{"--url", "ftp://127.0.0.1/"}, 1, "",
       "tindrel: Get \"ftp://127.0.0.1/api/health\": unsupported protocol scheme \"ftp\"\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.back());
    testing_support::Outcome o = RunTindrel([&] {
      std::vector<std::string> a{"health"};
      a.insert(a.end(), c.args.begin(), c.args.end());
      return a;
    }());
    EXPECT_EQ(o.status, c.status);
    // Uses a plain comparison so that a failure prints the size and the first 200 bytes, not the
    // whole binary body.
    EXPECT_TRUE(o.out == c.out) << o.out.size() << " bytes: " << o.out.substr(0, 200);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(Health, FlagsStopAtTheFirstPositionalArgument) {
  // Nothing listens on port 1; the messages show which address was probed.
  const std::string refused = "tindrel: Get \"http://127.0.0.1:1/api/health\": ";
  // Nothing listens on port 1, so the connection error names the URL that was tried, with
  // /api/health added.
  testing_support::Outcome o = RunTindrel({"health", "--url", "http://127.0.0.1:1"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind(refused, 0), 0u) << o.err;

  // "x" ends the flags: the default address is probed and the URL ignored.
  o = RunTindrel({"health", "x", "--url", "http://127.0.0.1:1"});
  // Whatever the default address gives (an answer, no listener, or an HTTP error) passes, because
  // the check is only that port 1 was not probed.
  EXPECT_EQ(o.status == 0 || o.err.rfind("tindrel: Get \"http://127.0.0.1:8080/api/health\": ", 0) == 0 ||
                o.err.rfind("tindrel: health: HTTP ", 0) == 0,
            true)
      << o.err;
  EXPECT_EQ(o.err.find("127.0.0.1:1/"), std::string::npos);

  o = RunTindrel({"health", "--nope"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("flag provided but not defined: -nope\nUsage of health:\n  -url string\n    \tserver base URL "
                        "(default \"http://127.0.0.1:8080\")\n",
                        0),
            0u)
      << o.err;
  // 46 is the length of "tindrel: flag provided but not defined: -nope\n", the entry point's own
  // line at the very end.
  EXPECT_EQ(o.err.substr(o.err.size() - 46), "tindrel: flag provided but not defined: -nope\n");
}

// The /silent path never answers. Taking at least 4.5 s shows that the client waited close to its
// limit, and under 30 s shows that it gave up rather than hanging.
TEST(Health, GivesUpAfterFiveSeconds) {
  TestServer srv;
  const auto start = std::chrono::steady_clock::now();
  testing_support::Outcome o = RunTindrel({"health", "--url", srv.base() + "/silent"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("tindrel: Get \"" + srv.base() + "/silent/api/health\": ", 0), 0u) << o.err;
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(30));
}

}  // namespace
