// A fence around calls into the native library.
//
// The sherpa-onnx C API is C++ inside, and some of its failures (an
// unreadable model file, for one) leave it as C++ exceptions through the
// C functions. Nothing may cross into tindrel's own code that way, so every
// call into the library runs inside Guard, which turns an escaping
// exception into an error value. (Failures that end the process, exit()
// or a crash inside the library, cannot be fenced here; the model file
// check exists for those.)
#pragma once

#include <exception>
#include <utility>

#include "base/error.h"
#include "base/one_line.h"

namespace sherpa {

// Calls `fn()`. Returns ok when it returns normally, otherwise an error
// whose text is the exception's what() ("unknown exception" for one that
// is not a std::exception). Callers add the context. The text often quotes
// the model file (op types, node names), so it is made safe to print on
// one line first (base::OneLine).
template <typename Fn>
base::Error Guard(Fn&& fn) {
  try {
    std::forward<Fn>(fn)();
    return base::Error();
  } catch (const std::exception& e) {
    return base::Error::New(base::OneLine(e.what()));
  } catch (...) {
    return base::Error::New("unknown exception");
  }
}

}  // namespace sherpa
