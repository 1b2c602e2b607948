/*
 * Checks TempDir. Make creates a directory under a given parent, with a name that replaces the '*'
 * in a pattern by varying text and keeps any suffix after it. The directory gets mode 0700, and
 * failures carry a "mkdir <path>" prefix. The directory and its whole contents go when the owning
 * object is destroyed or Remove is called.
 */
#include "base/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/run.h"

namespace base {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, MadeOwnerOnlyFromThePatternAndRemovedWithItsContents) {
  // Each test makes its own parent, so the emptiness check at the end sees only what this test
  // created.
  testing_support::TempDir parent;
  std::string path;
  {
    Result<TempDir> t = TempDir::Make(parent.path(), ".speaker-runtime-*");
    ASSERT_TRUE(t.ok()) << t.error().text();
    path = t->path();
    const std::string name = fs::path(path).filename().string();
    EXPECT_EQ(name.rfind(".speaker-runtime-", 0), 0u) << name;
    EXPECT_GT(name.size(), std::string(".speaker-runtime-").size());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only permission bits are compared, since st_mode also holds the file-type bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::create_directories(path + "/a/b");
    std::ofstream(path + "/a/b/f") << "x";
    // A move hands over ownership; the moved-from one removes nothing.
    TempDir moved = std::move(*t);
    EXPECT_TRUE(t->path().empty());
    EXPECT_TRUE(fs::exists(path + "/a/b/f"));
  }
  // The move target left scope at the block's end and removed the tree, nested file included.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(parent.path()));
}

TEST(TempDir, SuffixAfterTheStarAndDistinctNames) {
  testing_support::TempDir parent;
  Result<TempDir> a = TempDir::Make(parent.path(), "pre-*-post");
  Result<TempDir> b = TempDir::Make(parent.path(), "pre-*-post");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->path(), b->path());
  const std::string name = fs::path(a->path()).filename().string();
  EXPECT_EQ(name.substr(name.size() - 5), "-post");
  ASSERT_TRUE(a->Remove().ok());
  EXPECT_FALSE(fs::exists(fs::path(parent.path()) / name));
}

TEST(TempDir, MissingParentIsAnError) {
  testing_support::TempDir parent;
  const std::string missing = parent.path() + "/no/such";
  // Make does not create missing parents, so the mkdir of the new name fails.
  Result<TempDir> t = TempDir::Make(missing, "x-*");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text().rfind("mkdir " + missing + "/x-", 0), 0u) << t.error().text();
  EXPECT_NE(t.error().text().find(": no such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace base
