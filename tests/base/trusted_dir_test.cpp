// The walk of OpenTrustedDir on shapes of path the port file tests do not
// reach: relative names, "..", a link loop, a file in the way, and the
// descriptor it returns.
#include "base/trusted_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/run.h"

namespace base {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// The directory open at fd is the one at path.
bool same(int fd, const std::string& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

TEST(OpenTrustedDir, WalksEveryShapeOfPath) {
  TempDir d;
  const std::string b = d.path();
  fs::create_directories(b + "/a/b");
  fs::create_directory_symlink("a", b + "/rel-link");
  fs::create_directory_symlink(b + "/a/b", b + "/abs-link");
  fs::create_symlink("loop2", b + "/loop1");
  fs::create_symlink("loop1", b + "/loop2");
  d.Write("file", "x");
  struct Case {
    std::string dir;
    std::string want_dir;  // where the descriptor must lead, or "" for an error
    std::string want_err;
  } const kCases[] = {
      {b + "/a/b", b + "/a/b", ""},
      {b + "/a/./b/", b + "/a/b", ""},
      {b + "/a/b/..", b + "/a", ""},
      {b + "/rel-link/b", b + "/a/b", ""},
      {b + "/abs-link", b + "/a/b", ""},
      {b + "/abs-link/..", b + "/a", ""},  // ".." of the link's target, as the kernel has it
      {b + "/made/on/the/way", b + "/made/on/the/way", ""},
      {b + "/loop1/x", "", "open " + b + "/loop1: too many levels of symbolic links"},
      {b + "/file/x", "", "mkdir " + b + "/file: not a directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dir);
    Result<TrustedDir> r = OpenTrustedDir(c.dir, false);
    if (c.want_dir.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.want_err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(same(r->fd(), c.want_dir));
  }
  struct stat st {};
  ASSERT_EQ(::stat((b + "/made/on").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u & ~[] { mode_t m = umask(0); umask(m); return m; }());
}

TEST(OpenTrustedDir, ARelativePathStartsAtTheWorkingDirectory) {
  TempDir d;
  fs::create_directories(d.path() + "/sub");
  const fs::path before = fs::current_path();
  fs::current_path(d.path());
  Result<TrustedDir> r = OpenTrustedDir("sub", false);
  Result<TrustedDir> here = OpenTrustedDir("", false);
  fs::current_path(before);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(same(r->fd(), d.path() + "/sub"));
  EXPECT_EQ(r->path(), fs::canonical(d.path()).string() + "/sub");
  ASSERT_TRUE(here.ok()) << here.error().text();
  EXPECT_TRUE(same(here->fd(), d.path()));
}

TEST(OpenTrustedDir, TheDescriptorIsTheDirectoryThatWasChecked) {
  // Renamed away and replaced after the check: what the caller writes in is
  // still the directory that passed.
  TempDir d;
  fs::create_directories(d.path() + "/dir");
  Result<TrustedDir> r = OpenTrustedDir(d.path() + "/dir", true);
  ASSERT_TRUE(r.ok()) << r.error().text();
  fs::rename(d.path() + "/dir", d.path() + "/moved");
  fs::create_directories(d.path() + "/dir");
  ASSERT_EQ(::chmod((d.path() + "/dir").c_str(), 0777), 0);
  const int fd = ::openat(r->fd(), "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(fs::exists(d.path() + "/moved/f"));
  EXPECT_TRUE(fs::is_empty(d.path() + "/dir"));
}

}  // namespace
}  // namespace base
