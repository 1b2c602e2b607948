#include "base/trusted_dir.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <utility>

#include "base/fs.h"
#include "base/path.h"

namespace base {

namespace {

// As the kernel's limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

Error pathError(const char* op, const std::string& path, int err) {
  return Error::WithCode(std::string(op) + " " + path + ": " + ErrnoText(err), err);
}

// Keeps the permission and special bits as four digits: 01777 gives "1777", 0755 gives "0755".
std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool trustedOwner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// Only its owner can add, remove or rename entries: a sticky directory
// lets others add theirs, never touch ours.
bool closedToOthers(const struct stat& st) {
  // Mode 01777 owned by root passes through the sticky bit; 0775 owned by the caller fails on the
  // group write bit.
  return trustedOwner(st.st_uid) && ((st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0);
}

Error openToOthers(const std::string& path, const struct stat& st) {
  const std::string me = std::to_string(::geteuid());
  return Error::New(path + ": directory open to other users: owned by uid " + std::to_string(st.st_uid) +
                    " with mode " + octal(st.st_mode) + "; it must belong to uid " + me +
                    " or root, and not be writable by group or others unless it is sticky like /tmp");
}

Error notPrivate(const std::string& path, const struct stat& st) {
  const std::string me = std::to_string(::geteuid());
  if (S_ISLNK(st.st_mode)) {
    return Error::New(path + ": directory not private: a symbolic link; it must be a directory of its own");
  }
  return Error::New(path + ": directory not private: owned by uid " + std::to_string(st.st_uid) + " with mode " +
                    octal(st.st_mode) + "; it must belong to uid " + me + " and not be writable by group or others");
}

// Prepends the path's elements to out, in order, dropping empty and "." elements but keeping "..".
// With out [c], "a//./b/" gives [a, b, c]; "/" adds nothing.
void split(const std::string& path, std::deque<std::string>& out) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = slash + 1;
  }
  out.insert(out.begin(), parts.begin(), parts.end());
}

// Avoids a double slash when dir is the root.
std::string child(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// O_NOFOLLOW and O_DIRECTORY make the open fail if the name is now a link or not a directory.
int openPath(int at, const char* name) { return ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

}  // namespace

TrustedDir::~TrustedDir() {
  if (fd_ >= 0) ::close(fd_);
}

TrustedDir::TrustedDir(TrustedDir&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

TrustedDir& TrustedDir::operator=(TrustedDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

// For a relative dir, the cwd's elements are prepended after dir's, so the walk covers the cwd
// first.
Result<TrustedDir> OpenTrustedDir(const std::string& dir, bool private_dir) {
  std::deque<std::string> todo;
  split(dir, todo);
  if (dir.empty() || dir[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return pathError("getwd", ".", errno);
    split(cwd, todo);
  }

  TrustedDir at;
  struct stat st {};
  // Starts (again) at the root.
  const auto fromRoot = [&]() -> Error {
    TrustedDir root;
    root.fd_ = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    root.path_ = "/";
    if (root.fd_ < 0) return pathError("open", "/", errno);
    if (::fstat(root.fd_, &st) != 0) return pathError("open", "/", errno);
    if (!closedToOthers(st)) return openToOthers("/", st);
    at = std::move(root);
    return Error();
  };
  if (Error err = fromRoot(); !err.ok()) return err;

  int links = 0;
  bool created = false;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    const bool last = todo.empty();
    // ".." is named lexically for messages, while fstatat and openat follow the opened directory's
    // actual parent.
    const std::string path = name == ".." ? DirName(at.path_) : child(at.path_, name);
    if (::fstatat(at.fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Missing: made here, then looked at like any other (once: a name
      // that keeps vanishing is someone else's game).
      if (errno != ENOENT || created) return pathError("open", path, errno);
      // EEXIST is tolerated, since the name may appear between the stat and the mkdir. The name is
      // queued again, so it is inspected like any other on the next pass.
      if (::mkdirat(at.fd_, name.c_str(), 0700) != 0 && errno != EEXIST) return pathError("mkdir", path, errno);
      created = true;
      todo.push_front(name);
      continue;
    }
    created = false;
    if (S_ISLNK(st.st_mode)) {
      if (private_dir && last) return notPrivate(path, st);
      if (!trustedOwner(st.st_uid)) {
        return Error::New(path + ": symbolic link owned by uid " + std::to_string(st.st_uid) +
                          "; links on the way must belong to uid " + std::to_string(::geteuid()) + " or root");
      }
      // The count covers the whole walk, so the 41st link ends with ELOOP.
      if (++links > kMaxLinks) return pathError("open", path, ELOOP);
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(at.fd_, name.c_str(), target, sizeof target - 1);
      if (n < 0) return pathError("open", path, errno);
      const std::string to(target, static_cast<size_t>(n));
      // The target's elements go in front of those remaining and resolve from the link's own
      // directory: a link to "../c" with [d] left gives [.., c, d].
      split(to, todo);
      if (!to.empty() && to[0] == '/') {
        if (Error err = fromRoot(); !err.ok()) return err;
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return pathError("mkdir", path, ENOTDIR);
    TrustedDir next;
    next.fd_ = openPath(at.fd_, name.c_str());
    next.path_ = path;
    if (next.fd_ < 0) return pathError("open", path, errno);
    // The directory as opened, whatever the name has come to mean.
    if (::fstat(next.fd_, &st) != 0) return pathError("open", path, errno);
    if (!S_ISDIR(st.st_mode)) return pathError("mkdir", path, ENOTDIR);
    at = std::move(next);
    // The final private directory must belong to the effective uid itself (root is not enough) and
    // have no group or other write bit, sticky or not.
    if (last && private_dir) {
      if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return notPrivate(path, st);
    } else if (!closedToOthers(st)) {
      return openToOthers(path, st);
    }
  }
  // With nothing to walk (dir "/"), this is the root itself.
  return at;
}

}  // namespace base
