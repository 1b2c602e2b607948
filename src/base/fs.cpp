#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace base {

std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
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

Error WriteStdout(const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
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
