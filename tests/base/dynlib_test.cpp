/*
 * Tests opening a shared library by soname and binding its symbols into a struct of function
 * pointers, using glibc's libm.so.6. BindSymbols fills the slots through a table of name and slot
 * rows, and on failure its error names the symbol that is missing.
 */
#include "base/dynlib.h"

#include <gtest/gtest.h>

#include <cmath>

namespace base {
namespace {

// Both slots start null, so a test can tell bound slots from unbound ones.
struct MathApi {
  double (*cos)(double) = nullptr;
  double (*sqrt)(double) = nullptr;
};

TEST(DynLib, OpensBySonameAndBindsInOrder) {
  Result<void*> lib = OpenLibrary("libm.so.6", false);
  ASSERT_TRUE(lib.ok()) << lib.error().text();
  // Each row pairs a symbol name with BindSlot, instantiated for the member that receives the
  // address.
  static constexpr SymbolBinding<MathApi> kTable[] = {
      {"cos", &BindSlot<&MathApi::cos>},
      {"sqrt", &BindSlot<&MathApi::sqrt>},
  };
  MathApi api;
  ASSERT_TRUE(BindSymbols(*lib, kTable, api).ok());
  // Exact equality is valid because cos(0) and sqrt(9) are exactly representable results.
  EXPECT_EQ(api.cos(0.0), 1.0);
  EXPECT_EQ(api.sqrt(9.0), 3.0);
}

TEST(DynLib, FailuresNameWhatIsMissing) {
  Result<void*> missing = OpenLibrary("libtindrel-no-such-lib.so.1", false);
  ASSERT_FALSE(missing.ok());
  // The loader's text without the file name glibc puts in front.
  EXPECT_EQ(missing.error().text(), "cannot open shared object file: No such file or directory");

  Result<void*> lib = OpenLibrary("libm.so.6", false);
  ASSERT_TRUE(lib.ok());
  static constexpr SymbolBinding<MathApi> kTable[] = {
      {"cos", &BindSlot<&MathApi::cos>},
      {"tindrel_no_such_symbol", &BindSlot<&MathApi::sqrt>},
  };
  MathApi api;
  // Binding goes in table order and stops at the first missing symbol. The error has no cause, and
  // rows before the missing one stay bound.
  Error err = BindSymbols(*lib, kTable, api);
  ASSERT_FALSE(err.ok());
  // rfind with position 0 is a prefix test; the loader text after the prefix is not fixed.
  EXPECT_EQ(err.text().rfind("tindrel_no_such_symbol: ", 0), 0u) << err.text();
  EXPECT_FALSE(err.cause().ok());
  EXPECT_NE(api.cos, nullptr) << "rows before the failure stay bound";
  EXPECT_EQ(api.sqrt, nullptr);
}

}  // namespace
}  // namespace base
