// The entry point as users see it: usage, version, discovery, unknown
// commands and the exit-status rule, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "cli/usage.h"
#include "support/run.h"

namespace {

using testing_support::RunTindrel;

const std::string kUsage(cli::kUsage);

TEST(Main, UsageTextIsExact) {
  // Sixteen lines; lines 2, 11 and 15 empty; the em dash and ellipsis are
  // single characters.
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = kUsage.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(kUsage.substr(start, nl - start));
  }
  EXPECT_EQ(start, kUsage.size());
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[0], "tindrel \xE2\x80\x94 who is speaking? Speaker embeddings (ERes2Net, 192-d) and cosine scores.");
  EXPECT_EQ(lines[4],
            "  tindrel score <a> <b> [--mean mean.json]            a, b: .wav or .json "
            "({\"embedding\":[\xE2\x80\xA6]} or [...])");
  for (int empty : {1, 10, 14}) EXPECT_EQ(lines[empty], "");
  // The second column of lines 6 to 9 starts at byte 55; the score line's,
  // one byte earlier (the text is fixed to the byte, published as it is).
  for (int i = 4; i <= 8; ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(lines[i].find_first_not_of(' ', lines[i].find("   ")), i == 4 ? 54u : 55u);
  }
}

TEST(Main, Words) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } const kCases[] = {
      {{}, 2, "", kUsage},
      {{"help"}, 0, kUsage, ""},
      {{"-h"}, 0, kUsage, ""},
      {{"--help", "extra"}, 0, kUsage, ""},
      {{"version"}, 0, "0.1.0\n", ""},
      {{"-v"}, 0, "0.1.0\n", ""},
      {{"--version", "extra"}, 0, "0.1.0\n", ""},
      {{"-help"}, 2, "", "unknown command \"-help\"\n\n" + kUsage},
      {{"Help"}, 2, "", "unknown command \"Help\"\n\n" + kUsage},
      {{"EMBED"}, 2, "", "unknown command \"EMBED\"\n\n" + kUsage},
      {{"em\tbed"}, 2, "", "unknown command \"em\\tbed\"\n\n" + kUsage},
      {{""}, 2, "", "unknown command \"\"\n\n" + kUsage},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    auto o = RunTindrel(c.args, {{"QOR_DISCOVERY", std::nullopt}});
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(Main, Discovery) {
  const std::string kManifest =
      "{\"capabilities\":[],\"description\":\"Speaker embeddings (ERes2Net via sherpa-onnx) and "
      "cosine scores: local CLI, loopback server, stateless container\",\"manifestVersion\":\"v1\","
      "\"name\":\"tindrel\",\"version\":\"0.1.0\"}\n";
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"version"}, {"embed", "/nonexistent.wav"}}) {
    auto o = RunTindrel(args, {{"QOR_DISCOVERY", "1"}});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, kManifest);
    EXPECT_EQ(o.err, "");
  }
  // Any other value is as if the variable were absent.
  for (const char* v : {"0", "true", "01", " 1", ""}) {
    SCOPED_TRACE(v);
    auto o = RunTindrel({"version"}, {{"QOR_DISCOVERY", v}});
    EXPECT_EQ(o.out, "0.1.0\n");
  }
}

}  // namespace
