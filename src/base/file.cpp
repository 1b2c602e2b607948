/*
 * Wraps a POSIX descriptor in File, which owns it until Close, a move or destruction releases it,
 * and turns each failing system call into an Error reading "<op> <path>: <reason>" with errno kept
 * as its code. Open opens an existing file read-only, while CreateTemp and CreateTempAt both reach
 * createTemp, which tries random names with O_EXCL until one is free. Read, Write and Sync repeat
 * a call that a signal interrupted (EINTR), and Write also loops because one write may accept
 * fewer bytes than asked.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/fs.h"

namespace base {

namespace {

Error opError(const char* op, const std::string& path, int errnum) {
  return Error::WithCode(std::string(op) + " " + path + ": " + ErrnoText(errnum), errnum);
}

}  // namespace

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

// The descriptor already held is closed before the other's is taken, so it does not leak;
// self-assignment is skipped because it would close the very descriptor being kept.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<File> File::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return opError("open", path, errno);
  return File(fd, path);
}

namespace {

// Opens a new file exclusively under `pattern` with its last '*' replaced
// by a random string, looked up from `at` (AT_FDCWD with a full prefix, or
// a directory descriptor with an empty one); `shown` is the directory's
// name as the caller knows it.
// Returns the descriptor and the file's path.
Result<std::pair<int, std::string>> createTemp(int at, const std::string& shown, const std::string& pattern,
                                               unsigned perm) {
  // Without a '*' the whole pattern is the prefix and the random string is appended: "tmp-" gives
  // "tmp-<digits>", while "a*.json" gives "a<digits>.json".
  std::string prefix = pattern, suffix;
  if (size_t star = pattern.rfind('*'); star != std::string::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  // Exactly one trailing slash is ensured, so "out" and "out/" both give "out/<name>" and an empty
  // dir gives a bare name; the prefix is used for opening only with AT_FDCWD, because a directory
  // descriptor already stands for the directory.
  const std::string shown_dir = shown.empty() ? "" : shown + (shown.back() == '/' ? "" : "/");
  const std::string open_dir = at == AT_FDCWD ? shown_dir : "";
  for (int attempt = 0;; ++attempt) {
    const std::string name = prefix + RandomName() + suffix;
    int fd = ::openat(at, (open_dir + name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(perm));
    if (fd >= 0) return std::pair<int, std::string>(fd, shown_dir + name);
    const int e = errno;
    // Only EEXIST leads to another name, for at most 10001 tries (attempts 0 through 10000); any
    // other error, or the last collision, is returned with the path of the last name tried.
    if (e != EEXIST || attempt >= 10000) return opError("open", shown_dir + name, e);
  }
}

}  // namespace

Result<File> File::CreateTemp(const std::string& dir, const std::string& pattern, unsigned perm) {
  return CreateTempAt(AT_FDCWD, dir, pattern, perm);
}

Result<File> File::CreateTempAt(int dir_fd, const std::string& dir, const std::string& pattern, unsigned perm) {
  Result<std::pair<int, std::string>> made = createTemp(dir_fd, dir, pattern, perm);
  if (!made.ok()) return made.error();
  return File(made->first, std::move(made->second));
}

std::string File::name() const {
  const size_t slash = path_.rfind('/');
  return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

Result<size_t> File::Read(void* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return opError("read", path_, errno);
  }
}

Error File::Write(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t put = ::write(fd_, p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return opError("write", path_, errno);
    }
    p += put;
    n -= static_cast<size_t>(put);
  }
  return Error();
}

Error File::Sync() {
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return opError("sync", path_, errno);
  }
  return Error();
}

Error File::Chmod(unsigned perm) {
  if (::fchmod(fd_, static_cast<mode_t>(perm)) != 0) return opError("chmod", path_, errno);
  return Error();
}

Error File::Close() {
  if (fd_ < 0) return Error();
  // fd_ is cleared before close is called, so the destructor never closes that number again,
  // whatever close reports.
  const int fd = std::exchange(fd_, -1);
  // Linux closes the descriptor even when close reports an error, so it is
  // never retried.
  if (::close(fd) != 0) return opError("close", path_, errno);
  return Error();
}

}  // namespace base
