// The port file against names and directories someone else prepared: a
// symbolic link where the file or its temporary would go, a default
// directory that others can write in, a second server that took over the
// same path.
#include "cli/port_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"

namespace cli {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Reads the whole file as bytes; a path that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One directory level, sorted by name, so comparisons do not depend on the order the file system
// returns entries in.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Everything under dir, links not followed.
std::vector<std::string> tree(const std::string& dir) {
  // Paths are relative to dir and sorted, so a snapshot taken before a call can be compared with
  // one taken after to show that nothing was made.
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is saved before anything changes, so the destructor restores it; a null value
  // unsets the variable for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every caller here passes a
  // string literal.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PortFile, PlantedLinksAreReplacedNeverFollowed) {
  TempDir d;
  const std::string victim = d.Write("victim", "precious");
  ::chmod(victim.c_str(), 0644);
  const std::string dir = d.path() + "/shared";
  fs::create_directories(dir);
  const std::string path = dir + "/port";
  // The final name, and the temporary names an older program derived from
  // the process id, all point at the victim.
  fs::create_symlink(victim, path);
  // Links for the pid and the next three pids, so a temporary name derived from the process id
  // cannot avoid them.
  for (int delta = 0; delta < 4; ++delta) {
    fs::create_symlink(victim, path + ".tmp" + std::to_string(::getpid() + delta));
  }
  base::Result<PortFile> w = WritePortFile(path, 4321, false);
  ASSERT_TRUE(w.ok()) << w.error().text();
  // The victim's content and mode are unchanged, so neither the write nor a chmod went through a
  // link.
  EXPECT_EQ(slurp(victim), "precious");
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself was replaced";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(path), "4321");
  // Five entries: the regular port file plus the four planted temporary links; a leftover
  // temporary would make six.
  EXPECT_EQ(listing(dir).size(), 5u) << "no temporary file left";
}

TEST(PortFile, TheDefaultDirectoryMustBePrivate) {
  TempDir d;
  const std::string home = d.path() + "/home";
  fs::create_directories(home);
  // With XDG_RUNTIME_DIR and SPEAKER_PORT_FILE unset, the default path falls back to
  // $HOME/.qor-speaker/port.
  const ScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);
  const ScopedEnv home_env("HOME", home.c_str());
  const ScopedEnv env_file("SPEAKER_PORT_FILE", nullptr);
  // An empty name selects the default path; any named path, even one inside the temp directory,
  // does not.
  ASSERT_TRUE(portFileIsDefault(""));
  EXPECT_FALSE(portFileIsDefault(d.path() + "/p"));
  base::Result<std::string> path = portFilePath("");
  ASSERT_TRUE(path.ok());
  const std::string dir = home + "/.qor-speaker";
  ASSERT_EQ(*path, dir + "/port");

  // Created by the program: private, accepted.
  base::Result<PortFile> w = WritePortFile(*path, 1111, portFileIsDefault(""));
  ASSERT_TRUE(w.ok()) << w.error().text();
  RemovePortFile(*w);
  EXPECT_FALSE(fs::exists(*path));

  // Opened to others beforehand: refused, nothing written.
  const std::string me = std::to_string(::geteuid());
  // Group-writable (0720), others-writable (0702) and sticky 01777 are all refused for the default
  // directory, unlike the sticky case allowed for a named path below.
  for (mode_t mode : {0777, 0720, 0702, 01777}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    w = WritePortFile(*path, 1111, true);
    ASSERT_FALSE(w.ok());
    char octal[8];
    // %04o gives the four-digit form the message uses: 0720 prints as "0720", 01777 as "1777".
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    EXPECT_EQ(w.error().text(), dir + ": directory not private: owned by uid " + me + " with mode " + octal +
                                    "; it must belong to uid " + me + " and not be writable by group or others");
    // The refusal comes before any file, temporary or final, is created.
    EXPECT_TRUE(listing(dir).empty());
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);

  // Another user's directory: refused even when closed to others.
  if (::geteuid() == 0) {
    // Only root can hand the directory to uid 65534; mode 0700 shows that ownership alone is
    // enough to refuse.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    w = WritePortFile(*path, 1111, true);
    ASSERT_FALSE(w.ok());
    EXPECT_THAT(w.error().text(), ::testing::HasSubstr("owned by uid 65534 with mode 0700"));
    EXPECT_TRUE(listing(dir).empty());
  }

  // A path the user named is the user's choice: a shared directory is fine.
  const std::string shared = d.path() + "/tmp-like";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  // portFileIsDefault is false for a named path, so the privacy rule is not asked for and the
  // sticky shared directory is accepted.
  w = WritePortFile(shared + "/port", 2222, portFileIsDefault(shared + "/port"));
  ASSERT_TRUE(w.ok()) << w.error().text();
  EXPECT_EQ(slurp(shared + "/port"), "2222");
}

// For a path the user named, every directory on the way is checked, not only the one that holds
// the file.
TEST(PortFile, ANamedPathIsRefusedWhereAnotherUserCouldChangeIt) {
  const std::string me = std::to_string(::geteuid());
  // Builds the exact refusal text for one directory, given its mode and owner uid as strings.
  const auto openToOthers = [&](const std::string& dir, const char* mode, const std::string& owner) {
    return dir + ": directory open to other users: owned by uid " + owner + " with mode " + mode +
           "; it must belong to uid " + me + " or root, and not be writable by group or others unless it is sticky"
           " like /tmp";
  };
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    // Cases that chown or lchown to uid 65534 are skipped unless the test runs as root.
    bool needs_root;                                   // changes owners
    std::function<std::string(const std::string&)> make;  // given the base, returns the port file path
    std::function<std::string(const std::string&)> want;  // the error, or "" for success
  };
  const Case kCases[] = {
      {"others may write, no sticky bit", false,
       [](const std::string& b) {
         fs::create_directories(b + "/open");
         ::chmod((b + "/open").c_str(), 0777);
         return b + "/open/port";
       },
       [&](const std::string& b) { return openToOthers(b + "/open", "0777", me); }},
      {"the group may write", false,
       [](const std::string& b) {
         fs::create_directories(b + "/group");
         ::chmod((b + "/group").c_str(), 0770);
         return b + "/group/port";
       },
       [&](const std::string& b) { return openToOthers(b + "/group", "0770", me); }},
      {"an open directory further up, its subdirectory private", false,
       [](const std::string& b) {
         fs::create_directories(b + "/open/mine");
         ::chmod((b + "/open").c_str(), 0777);
         ::chmod((b + "/open/mine").c_str(), 0700);
         return b + "/open/mine/port";
       },
       [&](const std::string& b) { return openToOthers(b + "/open", "0777", me); }},
      {"missing directories under an open one are not made", false,
       [](const std::string& b) {
         fs::create_directories(b + "/open");
         ::chmod((b + "/open").c_str(), 0777);
         // The refusal comes before the missing "new" directory would be made; the tree comparison
         // below checks this.
         return b + "/open/new/port";
       },
       [&](const std::string& b) { return openToOthers(b + "/open", "0777", me); }},
      {"sticky like /tmp", false,
       [](const std::string& b) {
         fs::create_directories(b + "/sticky");
         ::chmod((b + "/sticky").c_str(), 01777);
         return b + "/sticky/port";
       },
       [](const std::string&) { return std::string(); }},
      {"a link of one's own is followed", false,
       [](const std::string& b) {
         // A relative link owned by the current user is followed and the file lands in "real".
         fs::create_directories(b + "/real");
         fs::create_directory_symlink("real", b + "/link");
         return b + "/link/port";
       },
       [](const std::string&) { return std::string(); }},
      {"another user's directory", true,
       [](const std::string& b) {
         fs::create_directories(b + "/theirs");
         ::chmod((b + "/theirs").c_str(), 0755);
         ::chown((b + "/theirs").c_str(), 65534, 65534);
         return b + "/theirs/port";
       },
       [&](const std::string& b) { return openToOthers(b + "/theirs", "0755", "65534"); }},
      {"a link on the way that another user planted", true,
       [](const std::string& b) {
         fs::create_directories(b + "/real");
         // lchown changes the link itself, not its target, so only the link is another user's.
         fs::create_directory_symlink(b + "/real", b + "/planted");
         ::lchown((b + "/planted").c_str(), 65534, 65534);
         return b + "/planted/port";
       },
       [&](const std::string& b) {
         return b + "/planted: symbolic link owned by uid 65534; links on the way must belong to uid " + me +
                " or root";
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !root) continue;
    TempDir d;
    const std::string path = c.make(d.path());
    const std::string want = c.want(d.path());
    // Snapshot taken after the case has built its directories, so only what WritePortFile adds
    // shows as a difference.
    const auto before = tree(d.path());
    base::Result<PortFile> w = WritePortFile(path, 3333, portFileIsDefault(path));
    if (want.empty()) {
      ASSERT_TRUE(w.ok()) << w.error().text();
      EXPECT_EQ(slurp(path), "3333");
      RemovePortFile(*w);
      EXPECT_FALSE(fs::exists(path));
    } else {
      ASSERT_FALSE(w.ok());
      EXPECT_EQ(w.error().text(), want);
      // symlink_status makes a dangling link count as present too.
      EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "nothing written";
      EXPECT_EQ(tree(d.path()), before) << "nothing made";
    }
  }
}

TEST(PortFile, ADefaultDirectoryThatIsALinkIsRefused) {
  // $HOME/.qor-speaker as a link to a private directory of the user's
  // (one the user would never choose for it): whoever planted it may swap
  // it later, so it is refused, not followed.
  TempDir d;
  const std::string home = d.path() + "/home";
  const std::string elsewhere = d.path() + "/elsewhere";
  fs::create_directories(home);
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  fs::create_directory_symlink(elsewhere, home + "/.qor-speaker");
  const ScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);
  const ScopedEnv home_env("HOME", home.c_str());
  const ScopedEnv env_file("SPEAKER_PORT_FILE", nullptr);
  base::Result<std::string> path = portFilePath("");
  ASSERT_TRUE(path.ok());
  base::Result<PortFile> w = WritePortFile(*path, 1111, portFileIsDefault(""));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text(),
            home + "/.qor-speaker: directory not private: a symbolic link; it must be a directory of its own");
  // Refused without following the link: nothing appears in the target directory.
  EXPECT_TRUE(listing(elsewhere).empty());
}

// Removal deletes the path only when it still holds the file this PortFile wrote; equal digits are
// not enough.
TEST(PortFile, RemovedOnlyWhileItIsStillTheFileThisServerWrote) {
  TempDir d;
  const std::string path = d.path() + "/port";
  const std::string victim = d.Write("victim", "1111");

  // A second server took the path over: the first leaves its file alone.
  base::Result<PortFile> first = WritePortFile(path, 1111, false);
  ASSERT_TRUE(first.ok());
  base::Result<PortFile> second = WritePortFile(path, 2222, false);
  ASSERT_TRUE(second.ok());
  // The first server's handle no longer matches the file at the path, so its removal leaves the
  // second server's port in place.
  RemovePortFile(*first);
  EXPECT_EQ(slurp(path), "2222");
  RemovePortFile(*second);
  EXPECT_FALSE(fs::exists(path));

  struct Case {
    const char* what;
    std::function<void()> replace;  // what happens to the file while serving
  };
  const Case kCases[] = {
      {"another file with the same digits", [&] {
         std::ofstream(d.path() + "/other") << "1111";
         fs::rename(d.path() + "/other", path);
       }},
      {"a link to a file with the same digits", [&] {
         fs::remove(path);
         fs::create_symlink(victim, path);
       }},
      {"the same file, rewritten", [&] { std::ofstream(path, std::ios::trunc) << "9999"; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    base::Result<PortFile> w = WritePortFile(path, 1111, false);
    ASSERT_TRUE(w.ok());
    c.replace();
    RemovePortFile(*w);
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    EXPECT_EQ(slurp(victim), "1111");
    // Each case starts from an empty path, so the next WritePortFile writes a fresh file.
    fs::remove(path);
  }
}

TEST(PortFile, AFailedWriteLeavesNoTemporaryFile) {
  TempDir d;
  // A directory in the way of the final name: the rename fails.
  const std::string path = d.path() + "/port";
  // A non-empty directory at the final name makes the rename of the temporary fail.
  fs::create_directories(path + "/inside");
  base::Result<PortFile> w = WritePortFile(path, 1111, false);
  ASSERT_FALSE(w.ok());
  // The temporary is a hidden ".port." name in the same directory as the target.
  EXPECT_THAT(w.error().text(), ::testing::StartsWith("rename " + d.path() + "/.port."));
  // Only the blocking directory remains; the temporary was removed after the failed rename.
  EXPECT_EQ(listing(d.path()), std::vector<std::string>{"port"});
}

}  // namespace
}  // namespace cli
