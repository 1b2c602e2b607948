#include "sherpa/runtime_log.h"

#include <cstdint>

#include "sherpa/guard.h"
#include "sherpa/loader.h"

namespace sherpa::detail {
namespace {

// From onnxruntime_c_api.h. OrtApi is a table of function pointers that
// only ever grows at the end, and GetApi(1) hands out the table in the
// layout of the first release, which is a prefix of every later one.
struct OrtEnv;
struct OrtStatus;
using OrtLoggingFunction = void (*)(void* param, int severity, const char* category,
                                    const char* logid, const char* code_location,
                                    const char* message);
using CreateEnvWithCustomLoggerFn = OrtStatus* (*)(OrtLoggingFunction logging_function,
                                                   void* logger_param, int severity,
                                                   const char* logid, OrtEnv** out);
struct OrtApiBase {
  const void* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)();
};
constexpr uint32_t kApiVersion = 1;
constexpr int kCreateEnvWithCustomLoggerSlot = 4;  // after CreateStatus, GetErrorCode,
                                                   // GetErrorMessage, CreateEnv
constexpr int kLogLevelFatal = 4;                  // ORT_LOGGING_LEVEL_FATAL

void dropLine(void*, int, const char*, const char*, const char*, const char*) {}

}  // namespace

void quietRuntimeLog(void* runtime_lib) {
  base::Result<void*> base_fn = lookupSymbol(runtime_lib, "OrtGetApiBase");
  if (!base_fn.ok()) return;
  (void)Guard([&] {
    auto get_api_base = reinterpret_cast<const OrtApiBase* (*)()>(*base_fn);
    const OrtApiBase* api_base = get_api_base();
    if (api_base == nullptr || api_base->GetApi == nullptr) return;
    auto* api = static_cast<const CreateEnvWithCustomLoggerFn*>(api_base->GetApi(kApiVersion));
    if (api == nullptr || api[kCreateEnvWithCustomLoggerSlot] == nullptr) return;
    // Never released: the environment must outlive every session, and a
    // failed creation leaves the runtime as it was.
    OrtEnv* env = nullptr;
    (void)api[kCreateEnvWithCustomLoggerSlot](&dropLine, nullptr, kLogLevelFatal, "tindrel", &env);
  });
}

}  // namespace sherpa::detail
