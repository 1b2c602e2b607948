// Opening the libraries with the POSIX dynamic loader.
#ifndef _WIN32

#include <dlfcn.h>

#include <string>

#include "base/one_line.h"
#include "sherpa/elf_check.h"
#include "sherpa/loader.h"

namespace sherpa::detail {

const char* const kRuntimeLib = "libonnxruntime.so";
const char* const kApiLib = "libsherpa-onnx-c-api.so";

namespace {

std::string lastDlError(const char* fallback) {
  const char* text = dlerror();
  return text != nullptr ? text : fallback;
}

}  // namespace

base::Result<void*> openLib(const std::string& path, bool export_symbols) {
  // A name without a slash would be searched for on the library path
  // instead of being taken from the runtime directory.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  // The loader dies of SIGBUS on a truncated file and misreports a foreign
  // one; a file it cannot read at all it reports well enough itself.
  if (base::Error e = CheckELFFile(file); !e.ok() && e.code() == 0) return e;
  // ONNX Runtime goes in with RTLD_GLOBAL so that the API library's
  // reference to it resolves to this copy, wherever the API library's
  // RPATH points.
  void* handle = dlopen(file.c_str(), RTLD_NOW | (export_symbols ? RTLD_GLOBAL : RTLD_LOCAL));
  if (handle != nullptr) return handle;
  // glibc starts its text with the file name, which the caller's message
  // already shows.
  std::string text = lastDlError("cannot open shared object file");
  const std::string prefix = file + ": ";
  if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0) {
    text.erase(0, prefix.size());
  }
  // The rest can quote names out of the library file.
  return base::Error::New(base::OneLine(text));
}

base::Result<void*> lookupSymbol(void* lib, const char* symbol) {
  dlerror();  // a stale message would be taken for this lookup's
  void* address = dlsym(lib, symbol);
  if (address == nullptr) return base::Error::New(base::OneLine(lastDlError("symbol is null")));
  return address;
}

}  // namespace sherpa::detail

#endif  // _WIN32
