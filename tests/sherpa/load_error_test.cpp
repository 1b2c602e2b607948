// The Windows open-failure hints, as plain code over error codes.
#include "sherpa/load_error.h"

#include <gtest/gtest.h>

#include <string>

namespace sherpa {
namespace {

// Each case wraps a system message and its code in a base::Error and passes it to
// describeLoadError. Only codes 126 and 193 gain a hint in parentheses; codes 5 and 2, and 0 with
// non-Windows loader text, must come back equal to the input.
TEST(DescribeLoadError, HintsFor126And193Only) {
  struct Case {
    long code;
    std::string system_text;
    std::string want;  // empty: returned unchanged
  };
  const Case kCases[] = {
      {126, "The specified module could not be found.",
       "The specified module could not be found. (a dependency is missing; install the Microsoft "
       "Visual C++ Redistributable 2015-2022 x64 from "
       "https://aka.ms/vs/17/release/vc_redist.x64.exe and run `tindrel runtime --check` again)"},
      {193, "%1 is not a valid Win32 application.",
       "%1 is not a valid Win32 application. (not a 64-bit DLL; re-run `tindrel runtime` to "
       "fetch the x64 libraries again)"},
      {5, "Access is denied.", ""},
      {2, "The system cannot find the file specified.", ""},
      {0, "libx.so: cannot open shared object file", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    const base::Error original = base::Error::WithCode(c.system_text, c.code);
    const base::Error described = detail::describeLoadError(original);
    if (c.want.empty()) {
      // Equality with the whole original error, not only its text, shows that no wrapper was
      // added.
      EXPECT_EQ(described, original);
      continue;
    }
    EXPECT_EQ(described.text(), c.want);
    // The system's error stays in the chain, code and all.
    EXPECT_TRUE(described.Is(original));
    // The code is read from the cause, so the wrapper keeps the code of the system's error.
    EXPECT_EQ(described.cause().code(), c.code);
  }
}

// The loader wraps the described error again, with the path in front. The original must stay
// reachable through Is, and the hint's link must survive inside the outer text.
TEST(DescribeLoadError, HintSurvivesFurtherWrapping) {
  const base::Error original = base::Error::WithCode("The specified module could not be found.", 126);
  const base::Error described = detail::describeLoadError(original);
  const base::Error outer = base::Error::Wrap("sherpa: open C:\\rt\\onnxruntime.dll: " + described.text(), described);
  EXPECT_TRUE(outer.Is(original));
  EXPECT_NE(outer.text().find(kVCRedistURL), std::string::npos);
}

}  // namespace
}  // namespace sherpa
