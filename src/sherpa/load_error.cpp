/*
 * Appends a remedy to an open failure's text when its Windows code is 126 or 193, wrapping the
 * original error so that it stays in the chain; any other error comes back unchanged.
 */
#include "sherpa/load_error.h"

#include <string>

namespace sherpa::detail {

base::Error describeLoadError(const base::Error& err) {
  switch (err.code()) {
    case kErrorModNotFound:
      return base::Error::Wrap(
          err.text() +
              " (a dependency is missing; install the Microsoft Visual C++ Redistributable "
              "2015-2022 x64 from " +
              kVCRedistURL + " and run `tindrel runtime --check` again)",
          err);
    case kErrorBadExeFormat:
      return base::Error::Wrap(
          err.text() + " (not a 64-bit DLL; re-run `tindrel runtime` to fetch the x64 libraries again)",
          err);
    // Every other code passes through with its text and code as they are.
    default:
      return err;
  }
}

}  // namespace sherpa::detail
