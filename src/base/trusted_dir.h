// OpenTrustedDir: opens a directory that no other user can change, by a
// path no other user can redirect.
//
// A file the program writes for others to find (the service's port file,
// say) is only as trustworthy as every directory on its path: whoever may
// rename an element of it can put a directory of their own in its place,
// and whoever may replace files in the last directory can replace the file.
// So the path is walked one element at a time from "/" (a relative path
// from the working directory's absolute name), each element looked up in
// the directory descriptor of the one before, never by name again, and
//
//   - every directory on the way, the last included, must belong to the
//     effective user or to root, and must not be writable by group or
//     others unless it has the sticky bit (as /tmp has: there only a
//     file's owner may remove or rename it);
//   - every symbolic link on the way must belong to the effective user or
//     to root (in a sticky directory a link's owner may still swap it); it
//     is then followed, at most 40 in all;
//   - with `private_dir`, the last element must moreover be a directory
//     itself, not a link to one, belonging to the effective user and not
//     writable by group or others at all.
//
// Missing directories are created on the way with permission bits 0700, so
// they pass. The checks are made on the descriptors opened, so what was
// checked is what the caller then writes in. Access control lists are not
// consulted.
#pragma once

#include <string>

#include "base/error.h"

namespace base {

// An open directory (an O_PATH descriptor): a base for openat, renameat and
// the like, and its path as walked. Move-only; closes itself.
class TrustedDir {
 public:
  TrustedDir() = default;
  ~TrustedDir();
  TrustedDir(TrustedDir&& other) noexcept;
  TrustedDir& operator=(TrustedDir&& other) noexcept;
  TrustedDir(const TrustedDir&) = delete;
  TrustedDir& operator=(const TrustedDir&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  friend Result<TrustedDir> OpenTrustedDir(const std::string& dir, bool private_dir);
  int fd_ = -1;
  std::string path_;
};

// Walks `dir` as above, creating what is missing. Errors name the element
// that failed, as walked (links resolved):
//   "mkdir <path>: <reason>"      an element could not be created, or is
//                                 not a directory ("not a directory")
//   "open <path>: <reason>"       an element could not be opened
//   "<path>: directory open to other users: owned by uid N with mode 0777;
//    it must belong to uid M or root, and not be writable by group or
//    others unless it is sticky like /tmp"
//   "<path>: symbolic link owned by uid N; links on the way must belong to
//    uid M or root"
//   "open <path>: too many levels of symbolic links"
// and with `private_dir`, for the last element:
//   "<path>: directory not private: a symbolic link; it must be a directory
//    of its own"
//   "<path>: directory not private: owned by uid N with mode 0777; it must
//    belong to uid M and not be writable by group or others"
Result<TrustedDir> OpenTrustedDir(const std::string& dir, bool private_dir);

}  // namespace base
