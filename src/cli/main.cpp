#include "cli/run.h"

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only: the native runtime leaks a few bytes on purpose
// (ONNX Runtime's one-time CPU probe) and on every model it fails to create;
// neither is ours to fix, so the leak checker leaves those libraries alone.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libonnxruntime.so\nleak:libsherpa-onnx-c-api.so\n";
}
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif

int main(int argc, char** argv) { return cli::Run(argc, argv); }
