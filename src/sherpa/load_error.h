// Hints for the two ways opening a library commonly fails on Windows.
//
// A missing Microsoft Visual C++ runtime shows up as error 126 ("The
// specified module could not be found.") while opening a library that is
// plainly there, and a 32-bit or foreign-architecture file as error 193.
// The system's text alone sends users looking in the wrong place, so Load
// adds what to do. This is plain code over base::Error codes so it builds
// and is tested on every platform; only the Windows loader produces the
// codes.
#pragma once

#include "base/error.h"

namespace sherpa {

// Where the x64 Visual C++ Redistributable 2015-2022 installer is
// downloaded from.
inline constexpr const char* kVCRedistURL = "https://aka.ms/vs/17/release/vc_redist.x64.exe";

// Windows error codes with a hint.
inline constexpr long kErrorModNotFound = 126;    // ERROR_MOD_NOT_FOUND
inline constexpr long kErrorBadExeFormat = 193;   // ERROR_BAD_EXE_FORMAT

namespace detail {

// `err` (an open failure) wrapped with a hint when its code is 126 or 193,
// its text first; otherwise `err` itself. The result's chain contains
// `err`.
base::Error describeLoadError(const base::Error& err);

}  // namespace detail
}  // namespace sherpa
