// Opening the libraries with the POSIX dynamic loader.
#ifndef _WIN32

#include <string>

#include "base/dynlib.h"
#include "sherpa/loader.h"

namespace sherpa::detail {

const char* const kRuntimeLib = "libonnxruntime.so";
const char* const kApiLib = "libsherpa-onnx-c-api.so";

base::Result<void*> openLib(const std::string& path, bool export_symbols) {
  // A name without a slash would be searched for on the library path
  // instead of being taken from the runtime directory.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  // ONNX Runtime goes in with RTLD_GLOBAL so that the API library's
  // reference to it resolves to this copy, wherever the API library's
  // RPATH points.
  return base::OpenLibrary(file, export_symbols);
}

base::Result<void*> lookupSymbol(void* lib, const char* symbol) {
  return base::LookupSymbol(lib, symbol);
}

}  // namespace sherpa::detail

#endif  // _WIN32
