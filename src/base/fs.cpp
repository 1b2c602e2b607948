/*
 * Wraps POSIX filesystem calls so that each failure becomes an Error reading "<op> <path>:
 * <reason>" and carrying errno, with ErrnoText supplying the reason. ReadFile reads a whole file
 * into Bytes under a byte limit, growing its buffer only for input whose size is not known in
 * advance. MkdirAll, Rename, Chmod, Remove and RemoveAll change the tree, RemoveAll emptying
 * directories through descriptors with removeContents. CheckPrivateDir tests a directory's owner
 * and mode, RandomName gives numbers for temporary names, and WriteStdout writes a whole string to
 * standard output.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace base {

std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  // A strerror text such as "No such file or directory" becomes "no such file or directory", the
  // lower-case form the messages use.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

namespace {

Error pathError(const char* op, const std::string& path, int errnum) {
  return Error::WithCode(std::string(op) + " " + path + ": " + ErrnoText(errnum), errnum);
}

}  // namespace

Result<Bytes> ReadFile(const std::string& path, size_t max_bytes, FileKinds kinds) {
  // O_NONBLOCK keeps open() from waiting for a FIFO's writer; it changes
  // nothing for the regular files that are all this mode reads.
  const int flags = O_RDONLY | O_CLOEXEC | (kinds == FileKinds::kRegularOnly ? O_NONBLOCK : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return pathError("open", path, errno);
  // FdCloser closes the descriptor on every return, the successful one included.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return pathError("read", path, errno);
  const Error too_large =
      Error::New("read " + path + ": file too large (over " + std::to_string(max_bytes) + " bytes)");
  const bool regular = S_ISREG(st.st_mode);
  if (!regular && kinds == FileKinds::kRegularOnly) {
    return Error::New("read " + path + ": not a regular file");
  }
  // A regular file over the limit is refused from its reported size, before anything is read.
  if (regular && static_cast<uint64_t>(st.st_size) > max_bytes) return too_large;

  // One byte beyond the size fstat reports lets the final read see the end
  // of a regular file without a second allocation; other kinds of file
  // (pipes, devices) grow as they go, up to one byte past the limit.
  Bytes out;
  size_t cap = regular ? static_cast<size_t>(st.st_size) + 1 : std::min<size_t>(65536, max_bytes + 1);
  out.data_.reset(static_cast<uint8_t*>(std::malloc(cap)));
  if (!out.data_) return pathError("read", path, ENOMEM);
  size_t got = 0;
  for (;;) {
    // A full buffer past max_bytes means the input exceeds the limit; otherwise it doubles, never
    // beyond max_bytes + 1. With max_bytes 100 a pipe starts at 101 bytes, and filling those 101
    // bytes is caught here on the next pass.
    if (got == cap) {
      if (got > max_bytes) return too_large;
      const size_t grown = std::min(cap * 2, max_bytes + 1);
      void* p = std::realloc(out.data_.get(), grown);
      if (p == nullptr) return pathError("read", path, ENOMEM);
      (void)out.data_.release();
      out.data_.reset(static_cast<uint8_t*>(p));
      cap = grown;
    }
    ssize_t n = ::read(fd, out.data_.get() + got, cap - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    got += static_cast<size_t>(n);
  }
  if (got > max_bytes) return too_large;
  out.size_ = got;
  return out;
}

Error MkdirAll(const std::string& path, unsigned perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return pathError("mkdir", path, ENOTDIR);
  }
  // Parents first, then this one; a race with another creator is fine.
  std::string parent = path;
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  // Trailing slashes are stripped before the parent is found: "a/b/" has the parent "a", and "/a"
  // gets no recursion, since a slash at 0 would leave an empty parent.
  const size_t slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(parent.substr(0, slash), perm); !err.ok()) return err;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0) {
    const int e = errno;
    // A mkdir that failed because another creator made the directory meanwhile still counts as
    // success; otherwise the first errno is reported.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return pathError("mkdir", path, e);
  }
  return Error();
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int e = errno;
    return Error::WithCode("rename " + from + " " + to + ": " + ErrnoText(e), e);
  }
  return Error();
}

Error Chmod(const std::string& path, unsigned perm) {
  if (::chmod(path.c_str(), static_cast<mode_t>(perm)) != 0) return pathError("chmod", path, errno);
  return Error();
}

Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return pathError("remove", path, errno);
  return Error();
}

namespace {

// Empties the directory open at `dir_fd` (which it closes), depth first,
// never following symbolic links. `path` is for messages.
Error removeContents(int dir_fd, const std::string& path) {
  // fdopendir takes over dir_fd, which closedir closes at the end.
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    const int e = errno;
    ::close(dir_fd);
    return pathError("unlinkat", path, e);
  }
  Error err;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = path + "/" + name;
    // unlinkat without flags removes any entry but a directory, a symbolic link included without
    // following it; ENOENT means the entry is already gone.
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    // A directory makes the unlink fail with EISDIR or EPERM and is emptied and removed below; any
    // other error stops the walk.
    if (errno != EISDIR && errno != EPERM) {
      err = pathError("unlinkat", child, errno);
      break;
    }
    // O_NOFOLLOW makes the open fail if the entry has become a symbolic link, so the walk never
    // leaves the tree.
    const int sub = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      err = pathError("unlinkat", child, errno);
      break;
    }
    if (err = removeContents(sub, child); !err.ok()) break;
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      err = pathError("unlinkat", child, errno);
      break;
    }
  }
  ::closedir(dir);
  return err;
}

}  // namespace

Error RemoveAll(const std::string& path) {
  // A file or link goes with unlink, an empty directory with rmdir, and a missing path counts as
  // removed at either step; only a non-empty directory is walked.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Error();
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return Error();
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return pathError("unlinkat", path, errno);
  if (Error err = removeContents(fd, path); !err.ok()) return err;
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return pathError("unlinkat", path, errno);
  return Error();
}

Error CheckPrivateDir(const std::string& dir) {
  struct stat st {};
  // Not followed: a link is only as private as whoever could swap it.
  if (::lstat(dir.c_str(), &st) != 0) return pathError("stat", dir, errno);
  if (S_ISLNK(st.st_mode)) {
    return Error::New(dir + ": directory not private: a symbolic link; it must be a directory of its own");
  }
  if (!S_ISDIR(st.st_mode)) return Error::New(dir + ": not a directory");
  const uid_t me = ::geteuid();
  // Private means owned by the effective user and without write permission for group or others
  // (mode bits 022).
  if (st.st_uid == me && (st.st_mode & 022) == 0) return Error();
  char mode[8];
  // The mode is shown in four octal digits with the special bits, such as 0775 or 1777.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return Error::New(dir + ": directory not private: owned by uid " + std::to_string(st.st_uid) + " with mode " +
                    mode + "; it must belong to uid " + std::to_string(me) +
                    " and not be writable by group or others");
}

std::string RandomName() {
  uint32_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    // Without the kernel's generator the names need only differ; the
    // callers retry on a name that is taken.
    static uint32_t counter = static_cast<uint32_t>(::getpid());
    r = counter = counter * 1664525u + 1013904223u;
  }
  // The name is the decimal form of a 32-bit value, from 1 to 10 digits long.
  return std::to_string(r);
}

Error WriteStdout(const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // A short write leaves the rest for the next call, and a call interrupted by a signal is
    // repeated.
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", "/dev/stdout", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Error();
}

}  // namespace base
