// Opening shared libraries at run time and binding their C entry points.
//
// tindrel links none of the large native libraries it uses. The sherpa-onnx
// runtime is opened by path from the runtime directory; libcurl, libcrypto
// and libarchive are opened by their sonames, and only by the commands that
// need them, so that the others start without paying for them.
//
// A caller describes the entry points it wants as a table of
// SymbolBinding rows over a struct of function pointers (its "API"), opens
// the library and binds the rows in order:
//
//   struct Api { int (*answer)(void) = nullptr; };
//   inline constexpr base::SymbolBinding<Api> kTable[] = {
//       {"answer", &base::BindSlot<&Api::answer>},
//   };
//   base::Result<void*> lib = base::OpenLibrary("libanswer.so.1", false);
//   if (lib.ok()) err = base::BindSymbols(*lib, kTable, api);
//
// or, for a system library opened once per process:
//
//   static const base::Result<Api> api = base::BindLibrary("libanswer.so.1", kTable);
//
// Opened libraries are never closed. The functions are thread-safe as far as
// the platform loader is (both loaders serialise internally); writing one
// API struct from two threads at once is the caller's problem.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>

#include "base/error.h"

namespace base {

// Opens the library `file` and keeps it open for the process's life. A name
// without a directory separator ("libcurl.so.4") is searched for the
// platform's way (the system library path on Linux, the DLL search order on
// Windows); pass a path with a separator to take a file from a directory.
// `export_symbols` makes its symbols available to libraries opened later
// (POSIX RTLD_GLOBAL; Windows needs nothing of the kind).
//
// On failure the error's text is the platform loader's, without the file
// name glibc puts in front ("cannot open shared object file: No such file or
// directory"); on Windows it carries the Windows error code (Error::code).
Result<void*> OpenLibrary(const std::string& file, bool export_symbols);

// The address of `symbol` in `lib`, or the loader's text as an error.
Result<void*> LookupSymbol(void* lib, const char* symbol);

// One row of a binding table: a symbol and how to store its address in the
// matching slot of `Api` with the slot's own signature.
template <typename Api>
struct SymbolBinding {
  const char* symbol;
  void (*bind)(Api& api, void* address);
};

// Stores `address` in the function-pointer member `Slot`. Converting an
// object pointer from dlsym/GetProcAddress to a function pointer is what
// both platforms' loaders promise to make meaningful.
template <auto Slot, typename Api>
void BindSlot(Api& api, void* address) {
  using Fn = std::remove_reference_t<decltype(api.*Slot)>;
  api.*Slot = reinterpret_cast<Fn>(address);
}

// Looks up and binds every row of `table` in order. Returns ok, or for the
// first symbol that is missing the error "<symbol>: <loader's text>" with the
// loader's error as its cause; the rows before it stay bound.
template <typename Api, size_t N>
Error BindSymbols(void* lib, const SymbolBinding<Api> (&table)[N], Api& api) {
  for (const SymbolBinding<Api>& row : table) {
    Result<void*> address = LookupSymbol(lib, row.symbol);
    if (!address.ok()) {
      return Error::Wrap(std::string(row.symbol) + ": " + address.error().text(), address.error());
    }
    row.bind(api, *address);
  }
  return Error();
}

// Opens the system library `soname` and binds every row of `table` into a
// fresh Api. Errors read "<soname>: <cause>" (OpenLibrary's or
// BindSymbols'), with that error as the cause. Holding the result in a
// function-local static makes it a once-per-process load.
template <typename Api, size_t N>
Result<Api> BindLibrary(const char* soname, const SymbolBinding<Api> (&table)[N]) {
  Result<void*> lib = OpenLibrary(soname, false);
  if (!lib.ok()) return Error::Wrap(std::string(soname) + ": " + lib.error().text(), lib.error());
  Api api;
  if (Error err = BindSymbols(*lib, table, api); !err.ok()) {
    return Error::Wrap(std::string(soname) + ": " + err.text(), err);
  }
  return api;
}

}  // namespace base
