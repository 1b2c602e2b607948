// Opening the libraries with the POSIX dynamic loader.
#ifndef _WIN32

#include <string>

#include "base/dynlib.h"
#include "base/one_line.h"
#include "sherpa/elf_check.h"
#include "sherpa/loader.h"

namespace sherpa::detail {

const char* const kRuntimeLib = "libonnxruntime.so";
const char* const kApiLib = "libsherpa-onnx-c-api.so";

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
  base::Result<void*> handle = base::OpenLibrary(file, export_symbols);
  // The loader's text can quote names out of the library file.
  if (!handle.ok()) return base::Error::New(base::OneLine(handle.error().text()));
  return handle;
}

base::Result<void*> lookupSymbol(void* lib, const char* symbol) {
  base::Result<void*> address = base::LookupSymbol(lib, symbol);
  if (!address.ok()) return base::Error::New(base::OneLine(address.error().text()));
  return address;
}

}  // namespace sherpa::detail

#endif  // _WIN32
