// Keeping ONNX Runtime's own log lines off standard error.
//
// ONNX Runtime writes a line to standard error (in colour, with a time
// stamp and a source location) whenever a model fails while running,
// before the failure comes back to us as an error that the program
// reports once more. The runtime keeps one logging environment per
// process and every later user shares the first one; the sherpa-onnx
// library creates its own only when it opens a model. So Load creates that
// environment first, right after opening ONNX Runtime, with a logger that
// drops every line, and keeps it for the life of the process.
#pragma once

namespace sherpa::detail {

// Creates the silent logging environment in the opened ONNX Runtime
// library `runtime_lib`. Best effort: a library without the expected entry
// point, or one that refuses, is left as it is (its lines then reach
// standard error as before); nothing is reported.
void quietRuntimeLog(void* runtime_lib);

}  // namespace sherpa::detail
