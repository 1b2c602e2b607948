/*
 * Checks the path helpers. CleanPath collapses repeated slashes and "." segments, resolves "..",
 * and keeps leading ".." on relative paths. It drops ".." above the root and turns empty input
 * into ".". BaseName ignores trailing slashes.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Path, CleanAndJoin) {
  struct Case {
    std::string_view in, want;
  } const kClean[] = {
      {"", "."},           {".", "."},         {"a/b/../c", "a/c"}, {"//a//b/", "/a/b"},
      {"/../x", "/x"},     {"../../a", "../../a"}, {"a/../..", ".."}, {"./runtime/./x", "runtime/x"},
      {"/", "/"},          {"a/./b/.", "a/b"},
  };
  for (const auto& c : kClean) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
  EXPECT_EQ(JoinPath({".", "model.onnx"}), "model.onnx");
  // Only empty parts give "", unlike CleanPath("") which gives ".".
  EXPECT_EQ(JoinPath({"", "", ""}), "");
  EXPECT_EQ(JoinPath({"/d", "", "x"}), "/d/x");
  // A later absolute part does not restart the path; its slash is just a separator.
  EXPECT_EQ(JoinPath({"/d", "/abs/name"}), "/d/abs/name");
  EXPECT_EQ(DirName("/usr/bin/tindrel"), "/usr/bin");
  EXPECT_EQ(DirName("tindrel"), ".");
  EXPECT_EQ(DirName("/tindrel"), "/");
  EXPECT_EQ(BaseName("/usr/bin/tindrel"), "tindrel");
  EXPECT_EQ(BaseName("rt/lib.so.part"), "lib.so.part");
  EXPECT_EQ(BaseName("models/speaker//"), "speaker");
  EXPECT_EQ(BaseName("tindrel"), "tindrel");
  EXPECT_EQ(BaseName("/"), "/");
}

}  // namespace
}  // namespace base
