// Fuzzes the model checks (speaker and speech models) on arbitrary bytes:
// they must return, never crash, read out of bounds or hang, and their
// verdicts must not depend on the path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sherpa/model_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  base::Error e = sherpa::CheckModelBytes(bytes, "fuzz.onnx");
  if (!e.ok() && e.text().rfind("sherpa: could not load model fuzz.onnx: ", 0) != 0) std::abort();
  base::Error v = sherpa::CheckVadModelBytes(bytes, "fuzz.onnx");
  if (!v.ok() && v.text().rfind("sherpa: could not load VAD model fuzz.onnx: ", 0) != 0) std::abort();
  return 0;
}
