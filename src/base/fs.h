// Small file-system helpers whose error texts follow the platform's wording:
// "<op> <path>: <reason>" with the reason in lower case, e.g.
// "open /tmp/x.wav: no such file or directory" or "read /tmp: is a directory".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

// The lower-case description of an errno value ("no such file or directory").
std::string ErrnoText(int errnum);

// Reads a whole file into memory with one allocation of its exact size.
// Errors: "open <path>: <reason>", "read <path>: <reason>".
Result<std::vector<uint8_t>> ReadFile(const std::string& path);

// Writes all of `data` to standard output and flushes it.
// Error: "write /dev/stdout: <reason>".
Error WriteStdout(const std::string& data);

}  // namespace base
