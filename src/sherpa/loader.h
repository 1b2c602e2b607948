// Loading the sherpa-onnx C API and ONNX Runtime from the runtime directory.
//
// Neither library is linked into tindrel. Load opens both by full path from
// the runtime directory, ONNX Runtime first so that the API library finds
// it already in the process, and binds the ten entry points of api.h into
// the process-wide Api. It does so once per process and remembers the
// outcome: a failed load is not retried (the user fixes the runtime with
// `tindrel runtime` and starts the program again). Opened libraries are
// never closed.
//
// Library files: "libonnxruntime.so" and "libsherpa-onnx-c-api.so" on
// Linux, "onnxruntime.dll" and "sherpa-onnx-c-api.dll" on Windows.
//
// Thread safety: Load and Loaded may be called from any thread at any time;
// concurrent first callers wait for the one that does the work.
#pragma once

#include <string>

#include "base/error.h"
#include "sherpa/api.h"
#include "sherpa/vad_api.h"

namespace sherpa {

// Opens the libraries in `runtime_dir` and binds the entry points, the
// first time it is called in the process; every call returns the outcome
// of that first one, whatever directory it passes.
//
// Returns ok on success. Otherwise one of
//   "sherpa: empty runtime dir"
//   "sherpa: open <path>: <loader's text>"   (path joined and cleaned; on
//        Windows with a hint for a missing dependency or a 32-bit DLL)
//   "sherpa: <symbol>: <loader's text>"      (the first symbol that could
//        not be bound; the ones before it stay bound)
// with the platform's failure as the cause.
base::Error Load(const std::string& runtime_dir);

// True once a Load has bound the first entry point (the create call), the
// sign that the extractor may be created.
bool Loaded();

// The voice-activity entry points of vad_api.h, bound from the API library
// a successful Load opened, the first time this is called in the process;
// every call returns the outcome of that first one. They are kept apart
// from the extractor's table so that a runtime without them still embeds.
//
// Returns the process-wide VadApi, or one of
//   "sherpa: libraries not loaded"      (no successful Load before it)
//   "sherpa: <symbol>: <loader's text>" (the first symbol missing)
base::Result<const VadApi*> LoadVoiceActivity();

// The parts of Load, exposed for tests and the platform files.
namespace detail {

// The two library files, in opening order, for this platform.
extern const char* const kRuntimeLib;  // ONNX Runtime
extern const char* const kApiLib;      // sherpa-onnx C API

// `name` joined to `dir` and cleaned lexically (as Go's filepath.Join
// does). With windows set, both '/' and '\\' separate, the result uses
// '\\' and a drive ("C:") or UNC ("\\\\host\\share") prefix is kept.
std::string joinLibPath(const std::string& dir, const char* name, bool windows);

// Platform: opens the library at `path` (kept open for the process's
// life). `export_symbols` makes its symbols available to libraries opened
// later (POSIX RTLD_GLOBAL; Windows needs nothing of the kind). On failure
// the error's text is the platform loader's; on Windows it carries the
// Windows error code (base::Error::code).
base::Result<void*> openLib(const std::string& path, bool export_symbols);

// Platform: the address of `symbol` in the library, or the loader's text
// as an error.
base::Result<void*> lookupSymbol(void* lib, const char* symbol);

// The whole work of a first Load, into `api`; repeatable. Entries bound
// before a failure stay bound in `api`.
base::Error load(const std::string& dir, Api& api);

}  // namespace detail
}  // namespace sherpa
