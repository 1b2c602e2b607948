// Opening the libraries with the Windows loader.
#ifdef _WIN32

#include <string>

#include "base/dynlib.h"
#include "sherpa/loader.h"

namespace sherpa::detail {

const char* const kRuntimeLib = "onnxruntime.dll";
const char* const kApiLib = "sherpa-onnx-c-api.dll";

base::Result<void*> openLib(const std::string& path, bool /*export_symbols*/) {
  // A relative name would be looked for along the DLL search path rather
  // than taken from the runtime directory.
  std::string file = path;
  bool absolute = (file.size() >= 3 && file[1] == ':' && file[2] == '\\') ||
                  (file.size() >= 2 && file[0] == '\\' && file[1] == '\\');
  if (!absolute && file.find('\\') == std::string::npos) file = ".\\" + file;
  return base::OpenLibrary(file, false);
}

base::Result<void*> lookupSymbol(void* lib, const char* symbol) {
  return base::LookupSymbol(lib, symbol);
}

}  // namespace sherpa::detail

#endif  // _WIN32
