/*
 * Owns a uniquely named directory by its path. Make picks the parent, splits the pattern at its
 * last '*' and retries mkdir with fresh random names while the name is taken. Remove deletes the
 * tree and clears path_, so the destructor and move assignment never remove a directory twice.
 */
#include "base/temp_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/fs.h"

namespace base {

TempDir::~TempDir() { (void)Remove(); }

// Leaves other empty, so its destructor removes nothing.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    (void)Remove();
    path_ = std::exchange(other.path_, std::string());
  }
  return *this;
}

Result<TempDir> TempDir::Make(const std::string& parent, const std::string& pattern) {
  std::string dir = parent;
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  // "run-*.d" gives prefix "run-" and suffix ".d"; without a '*' the random part is appended to
  // the whole pattern.
  std::string prefix = pattern, suffix;
  if (size_t star = pattern.rfind('*'); star != std::string::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  if (dir.back() != '/') dir += '/';
  for (int attempt = 0;; ++attempt) {
    std::string path = dir + prefix + RandomName() + suffix;
    if (::mkdir(path.c_str(), 0700) == 0) {
      TempDir t;
      t.path_ = std::move(path);
      return t;
    }
    const int e = errno;
    // Only EEXIST is retried, for at most 10001 mkdir calls; any other error ends the loop at
    // once.
    if (e != EEXIST || attempt >= 10000) {
      return Error::WithCode("mkdir " + path + ": " + ErrnoText(e), e);
    }
  }
}

Error TempDir::Remove() {
  if (path_.empty()) return Error();
  Error err = RemoveAll(path_);
  // Cleared even when RemoveAll fails, so the destructor does not try again.
  path_.clear();
  return err;
}

}  // namespace base
