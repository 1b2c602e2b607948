/*
 * Checks a runtime directory for its libraries with stat, stopping at the first one that is
 * absent, not a regular file, or empty.
 */
#include "assets/fetch.h"

#include <sys/stat.h>

#include "base/path.h"

namespace assets {

bool LibsPresent(const std::string& dir, const Runtime& rt) {
  for (const std::string& lib : rt.Libs) {
    struct stat st {};
    if (::stat(base::JoinPath({dir, lib}).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
      return false;
    }
  }
  return true;
}

}  // namespace assets
