// Small file-system helpers whose error texts follow the platform's wording:
// "<op> <path>: <reason>" with the reason in lower case, e.g.
// "open /tmp/x.wav: no such file or directory" or "read /tmp: is a directory".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <string>

#include "base/error.h"

namespace base {

// The lower-case description of an errno value ("no such file or directory").
std::string ErrnoText(int errnum);

// Which kinds of file ReadFile accepts.
enum class FileKinds {
  kAny,          // regular files, pipes, devices
  kRegularOnly,  // regular files; anything else fails at once, without
                 // blocking (a FIFO with no writer is not waited for)
};

// The contents of a file, in one malloc'd block (which lets a buffer of
// unknown final size grow by realloc, without copying or zero-filling).
class Bytes {
 public:
  Bytes() = default;
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  std::span<const uint8_t> span() const { return {data_.get(), size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }

 private:
  friend Result<Bytes> ReadFile(const std::string& path, size_t max_bytes, FileKinds kinds);
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> data_;
  size_t size_ = 0;
};

// Reads a whole file into memory (a regular file with one allocation of its
// exact size). A file longer than `max_bytes` is refused rather than read
// without end (think /dev/zero). Errors: "open <path>: <reason>",
// "read <path>: <reason>", "read <path>: file too large (over N bytes)",
// and with kRegularOnly "read <path>: not a regular file".
Result<Bytes> ReadFile(const std::string& path, size_t max_bytes, FileKinds kinds = FileKinds::kAny);

// Creates `path` and every missing parent with permission bits `perm`
// (before the file-creation mask); an existing directory is success.
// Errors: "mkdir <path>: <reason>" naming the element that failed.
Error MkdirAll(const std::string& path, unsigned perm);

// Checks that `dir` is a directory, not a symbolic link to one, that
// belongs to the effective user and that neither its group nor others may
// write in: a directory the program writes its files into by default, where
// anyone else who could write could also swap those files (and a link
// could be swapped by whoever may replace it).
// Errors: "stat <dir>: <reason>", "<dir>: not a directory",
// "<dir>: directory not private: a symbolic link; it must be a directory of
// its own", and "<dir>: directory not private: owned by uid N with mode
// 0777; it must belong to uid M and not be writable by group or others".
Error CheckPrivateDir(const std::string& dir);

// Moves `from` over `to`, replacing any file there.
// Error: "rename <from> <to>: <reason>".
Error Rename(const std::string& from, const std::string& to);

// Sets the permission bits of `path`. Error: "chmod <path>: <reason>".
Error Chmod(const std::string& path, unsigned perm);

// Removes the file `path`. Error: "remove <path>: <reason>".
Error Remove(const std::string& path);

// Removes `path` and everything under it, not following symbolic links; a
// path that does not exist is success. Error: "unlinkat <path>: <reason>"
// for the first entry that could not be removed.
Error RemoveAll(const std::string& path);

// A decimal random number for unique temporary names.
std::string RandomName();

// Writes all of `data` to standard output and flushes it.
// Error: "write /dev/stdout: <reason>".
Error WriteStdout(const std::string& data);

}  // namespace base
