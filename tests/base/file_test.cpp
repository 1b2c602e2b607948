/*
 * Tests the file and filesystem wrappers. CreateTemp makes a new owner-only file named by
 * replacing the "*" in a pattern; File reads, writes and closes; MkdirAll, Chmod, Rename, Remove
 * and RemoveAll manage paths. Every failure is expected as "<operation> <path>: <lowercase
 * reason>", with two paths for rename. modeOf reads permission bits through stat for the mode
 * checks.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>

#include "base/fs.h"
#include "support/run.h"

namespace base {
namespace {

namespace fs = std::filesystem;

// The mask drops the file-type bits, so a regular file's 0100600 compares as 0600.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Two temp files made from one pattern in one directory must get different names. Mode 0600 gives
// no access to group or others.
TEST(File, CreateTempIsExclusiveOwnerOnlyAndNamedByThePattern) {
  testing_support::TempDir d;
  Result<File> a = File::CreateTemp(d.path(), ".model.onnx.*.part");
  Result<File> b = File::CreateTemp(d.path(), ".model.onnx.*.part");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->path(), b->path());
  const std::string name = fs::path(a->path()).filename().string();
  EXPECT_EQ(name.rfind(".model.onnx.", 0), 0u);
  EXPECT_EQ(name.substr(name.size() - 5), ".part");
  EXPECT_EQ(modeOf(a->path()), 0600u);
  ASSERT_TRUE(a->Write("hello", 5).ok());
  ASSERT_TRUE(a->Close().ok());
  EXPECT_TRUE(a->Close().ok()) << "closing twice is harmless";

  Result<File> r = File::Open(a->path());
  ASSERT_TRUE(r.ok());
  char buf[16];
  Result<size_t> n = r->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hello");
  // A second Read at end of file returns zero bytes rather than an error.
  EXPECT_EQ(*r->Read(buf, sizeof buf), 0u);
}

TEST(File, ErrorsNameTheOperationAndPath) {
  testing_support::TempDir d;
  const std::string absent = d.path() + "/absent/f";
  EXPECT_EQ(File::Open(absent).error().text(), "open " + absent + ": no such file or directory");
  // The generated part of the name is unknown, so only the prefix up to the "*" is checked.
  Result<File> t = File::CreateTemp(d.path() + "/absent", "x*");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text().rfind("open " + d.path() + "/absent/x", 0), 0u);

  // Past the file-size limit: the write error is reported, not swallowed.
  Result<File> big = File::CreateTemp(d.path(), "big*");
  ASSERT_TRUE(big.ok());
  // The soft RLIMIT_FSIZE is lowered to 4 bytes, so the 8-byte write exceeds it. SIGXFSZ is
  // ignored first, because its default action would end the test process; with it ignored the
  // write fails with EFBIG instead.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const Error err = big->Write("12345678", 8);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(err.text(), "write " + big->path() + ": file too large");
}

TEST(Fs, MkdirAllRenameChmodRemove) {
  testing_support::TempDir d;
  const std::string deep = d.path() + "/a/b/c";
  ASSERT_TRUE(MkdirAll(deep, 0755).ok());
  // Intermediate directories get the requested mode, not only the last one.
  EXPECT_EQ(modeOf(d.path() + "/a"), 0755u);
  EXPECT_EQ(modeOf(deep), 0755u);
  EXPECT_TRUE(MkdirAll(deep, 0755).ok()) << "an existing directory is fine";
  const std::string file = d.Write("f", "x");
  // The error names the first path component that is not a directory, not the full requested path.
  EXPECT_EQ(MkdirAll(file + "/sub", 0755).text(), "mkdir " + file + ": not a directory");

  ASSERT_TRUE(Chmod(file, 0640).ok());
  EXPECT_EQ(modeOf(file), 0640u);
  ASSERT_TRUE(Rename(file, deep + "/g").ok());
  EXPECT_TRUE(fs::exists(deep + "/g"));
  EXPECT_EQ(Rename(file, deep + "/h").text(),
            "rename " + file + " " + deep + "/h: no such file or directory");
  EXPECT_EQ(Chmod(file, 0644).text(), "chmod " + file + ": no such file or directory");
  ASSERT_TRUE(Remove(deep + "/g").ok());
  // Removing a missing file is an error, unlike RemoveAll below.
  EXPECT_EQ(Remove(deep + "/g").text(), "remove " + deep + "/g: no such file or directory");
  ASSERT_TRUE(RemoveAll(d.path() + "/a").ok());
  EXPECT_FALSE(fs::exists(d.path() + "/a"));
  EXPECT_TRUE(RemoveAll(d.path() + "/a").ok()) << "nothing to remove is fine";
}

}  // namespace
}  // namespace base
