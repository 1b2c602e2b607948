/*
 * Checks ReadFile's inclusive size limit and its error texts. It covers a file of exactly the
 * limit, one byte over, an empty file, an endless device, an empty device, a missing path and a
 * directory, each with its own result.
 */
#include "base/fs.h"

#include <gtest/gtest.h>

#include "support/run.h"

namespace base {
namespace {

TEST(ReadFile, WholeFilesAndLimits) {
  testing_support::TempDir d;
  const std::string path = d.Write("f", "0123456789");
  auto r = ReadFile(path, 10);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->view(), "0123456789");
  // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9, and the message
  // repeats the limit.
  EXPECT_EQ(ReadFile(path, 9).error().text(), "read " + path + ": file too large (over 9 bytes)");
  EXPECT_TRUE(ReadFile(d.Write("empty", ""), 0).ok());
  // A device that never ends is cut off at the limit, not read forever.
  EXPECT_EQ(ReadFile("/dev/zero", 1 << 20).error().text(),
            "read /dev/zero: file too large (over 1048576 bytes)");
  auto pipe_like = ReadFile("/dev/null", 5);
  ASSERT_TRUE(pipe_like.ok());
  EXPECT_EQ(pipe_like->size(), 0u);

  EXPECT_EQ(ReadFile(d.path() + "/absent", 10).error().text(),
            "open " + d.path() + "/absent: no such file or directory");
  EXPECT_EQ(ReadFile(d.path(), 10).error().text(), "read " + d.path() + ": is a directory");
}

}  // namespace
}  // namespace base
