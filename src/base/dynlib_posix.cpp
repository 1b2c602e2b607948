// Opening libraries with the POSIX dynamic loader.
#ifndef _WIN32

#include <dlfcn.h>

#include <string>

#include "base/dynlib.h"

namespace base {

namespace {

std::string lastDlError(const char* fallback) {
  const char* text = dlerror();
  return text != nullptr ? text : fallback;
}

}  // namespace

Result<void*> OpenLibrary(const std::string& file, bool export_symbols) {
  void* handle = dlopen(file.c_str(), RTLD_NOW | (export_symbols ? RTLD_GLOBAL : RTLD_LOCAL));
  if (handle != nullptr) return handle;
  // glibc starts its text with the file name, which the caller's message
  // already shows.
  std::string text = lastDlError("cannot open shared object file");
  const std::string prefix = file + ": ";
  if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0) {
    text.erase(0, prefix.size());
  }
  return Error::New(text);
}

Result<void*> LookupSymbol(void* lib, const char* symbol) {
  dlerror();  // a stale message would be taken for this lookup's
  void* address = dlsym(lib, symbol);
  if (address == nullptr) return Error::New(lastDlError("symbol is null"));
  return address;
}

}  // namespace base

#endif  // _WIN32
