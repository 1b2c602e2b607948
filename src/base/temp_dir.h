// TempDir: a directory with a unique name that lives as long as its owner.
//
// Make creates the directory (owner-only permissions); the destructor
// removes it with everything inside, on every way out of the owning scope.
// A TempDir can be moved, not copied; a moved-from or default-constructed
// one owns nothing. Not safe for concurrent use.
#pragma once

#include <string>

#include "base/error.h"

namespace base {

class TempDir {
 public:
  TempDir() = default;
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Creates a new directory in `parent` (the system's temporary directory,
  // $TMPDIR or /tmp, when empty) whose name is `pattern` with its last '*'
  // replaced by a random string (appended when there is no '*'), with
  // permission bits 0700. Names already taken are skipped.
  // Error: "mkdir <parent>/<name>: <reason>".
  static Result<TempDir> Make(const std::string& parent, const std::string& pattern);

  // The directory's path; empty when nothing is owned.
  const std::string& path() const { return path_; }

  // Removes the directory and its contents now; afterwards nothing is owned.
  // Error: RemoveAll's.
  Error Remove();

 private:
  std::string path_;
};

}  // namespace base
