// Random bytes from the kernel, for secrets made once per store.
#pragma once

#include <string>

#include "base/error.h"

namespace voices {

// `n` random bytes as 2n lowercase hexadecimal digits (getrandom(2)).
base::Result<std::string> RandomHex(size_t n);

}  // namespace voices
