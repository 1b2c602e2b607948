// File: an open file descriptor that closes itself.
//
// The owner reads or writes through it and calls Close to learn whether the
// data made it; a File that is destroyed still open is closed quietly (the
// error path). Errors name the operation and the path the way the platform
// does: "write <path>: no space left on device". Move-only; not safe for
// concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "base/error.h"

namespace base {

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing file for reading. Error: "open <path>: <reason>".
  static Result<File> Open(const std::string& path);

  // Creates a new file in `dir` exclusively, with permission bits `perm`
  // (the only way this type creates files: a name chosen beforehand could
  // already be a link someone planted; write under a fresh name, then
  // rename into place),
  // (before the file-creation mask; by default readable and writable by
  // the owner only), named `pattern` with its last '*' replaced by a random
  // string (32 bits from the kernel's generator, so the name cannot be
  // foreseen). A name that is taken, by a file or by a symbolic link
  // someone planted, is never opened: another name is tried.
  // Error: "open <dir>/<name>: <reason>".
  static Result<File> CreateTemp(const std::string& dir, const std::string& pattern, unsigned perm = 0600);

  // CreateTemp in the directory open at `dir_fd` (which may be an O_PATH
  // descriptor), for callers that checked the directory through that
  // descriptor and must not look its name up again. `dir` is its name, for
  // path() and messages only.
  static Result<File> CreateTempAt(int dir_fd, const std::string& dir, const std::string& pattern,
                                   unsigned perm = 0600);

  // The file's name inside its directory (path() without the directory).
  std::string name() const;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Reads up to `n` bytes; 0 means the end of the file.
  // Error: "read <path>: <reason>".
  Result<size_t> Read(void* buf, size_t n);

  // Writes all `n` bytes. Error: "write <path>: <reason>".
  Error Write(const void* data, size_t n);

  // Flushes the file's data to the storage device (fdatasync), so that a
  // name it is then renamed to never shows an empty or short file after a
  // crash. Error: "sync <path>: <reason>" (a delayed write error such as
  // "no space left on device" shows here at the latest).
  Error Sync();

  // Sets the open file's permission bits (fchmod: whatever the name has
  // come to point at meanwhile, the file changed is this one).
  // Error: "chmod <path>: <reason>".
  Error Chmod(unsigned perm);

  // Closes the descriptor; afterwards the File is closed whatever the
  // outcome. Closing a closed File is success. Error: "close <path>: <reason>".
  Error Close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace base
