// Small file-system helpers whose error texts follow the platform's wording:
// "<op> <path>: <reason>" with the reason in lower case, e.g.
// "open /tmp/x.wav: no such file or directory" or "read /tmp: is a directory".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

// The lower-case description of an errno value ("no such file or directory").
std::string ErrnoText(int errnum);

// Reads a whole file into memory (a regular file with one allocation of its
// exact size). A file longer than `max_bytes` is refused rather than read
// without end (think /dev/zero). Errors: "open <path>: <reason>",
// "read <path>: <reason>", "read <path>: file too large (over N bytes)".
Result<std::vector<uint8_t>> ReadFile(const std::string& path, size_t max_bytes);

// Writes all of `data` to standard output and flushes it.
// Error: "write /dev/stdout: <reason>".
Error WriteStdout(const std::string& data);

}  // namespace base
