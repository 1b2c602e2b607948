/*
 * Implements FileSource's windowed reads: a read inside the cached window is a copy, a read at
 * least a window long goes straight to the file, and any other read refills the window from its
 * offset.
 */
#include "sherpa/proto_wire.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"

namespace sherpa::proto {

bool FileSource::Read(uint64_t offset, void* dst, size_t n) {
  if (offset >= window_start_ && offset + n <= window_start_ + window_len_) {
    std::memcpy(dst, window_.data() + (offset - window_start_), n);
    return true;
  }
  if (n >= window_size_) return readAt(offset, dst, n);
  // The window stops at the file's end: size 100, offset 90, window 64 reads 10 bytes, which still
  // covers `n` since offset + n <= size().
  size_t want = static_cast<size_t>(std::min<uint64_t>(window_size_, size_ - offset));
  // Cleared first so that a failed refill, which may have overwritten part of the buffer, leaves
  // no stale window for later reads to hit.
  window_len_ = 0;
  if (!readAt(offset, window_.data(), want)) return false;
  window_start_ = offset;
  window_len_ = want;
  std::memcpy(dst, window_.data(), n);
  return true;
}

bool FileSource::readAt(uint64_t offset, void* dst, size_t n) {
  errno = 0;
  if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return fail(errno);
  if (std::fread(dst, 1, n, file_) != n) {
    // A short read without an error means the file shrank under us.
    return fail(std::ferror(file_) ? errno : 0);
  }
  return true;
}

bool FileSource::fail(int err) {
  failure_ = "cannot read file: ";
  failure_ += err != 0 ? base::ErrnoText(err) : "unexpected end of file";
  // Stays 0 when the file ended early without an error.
  code_ = err;
  return false;
}

}  // namespace sherpa::proto
