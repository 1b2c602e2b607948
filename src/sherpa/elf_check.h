// A look at a shared library's ELF headers before the dynamic loader maps
// it.
//
// glibc's loader maps each loadable segment of a library as described by
// its program headers and then touches the pages. A file cut short (a
// partial download, a full disk) leaves segments that reach past the end
// of the file, and touching them kills the process with SIGBUS inside
// dlopen, with nothing printed. A library built for another machine is
// refused by the loader, but with a misleading text ("No such file or
// directory" when the file is plainly there). So the loader checks the
// file here first and reports either case in plain words.
//
// Checked: the ELF identification (magic, 64-bit class, little-endian
// data), the machine (the one this program was built for), the file type
// (a shared object), the program header table lying inside the file, and
// every loadable segment's file bytes lying inside the file. Nothing else
// about the library is judged: its code is trusted by its digest.
//
// Pure apart from reading the file; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace sherpa {

// Checks the shared library at `path`. Returns ok when the dynamic loader
// may be given the file; otherwise an error whose text is the reason alone
// (the caller adds the path), one of:
//   "cannot read file: <errno text>"   (with the errno as code())
//   "not an ELF file"
//   "not a 64-bit library"
//   "not a little-endian library"
//   "built for aarch64, not x86-64"    (the machine by name, or "machine <n>")
//   "not a shared library"
//   "file is truncated"
// (POSIX builds only; Windows has its own loader checks.)
base::Error CheckELFFile(const std::string& path);

// The same check on the first bytes of a file whose full size is
// `file_size`. `head` must hold at least the ELF header and the program
// header table, or the whole file when it is shorter; CheckELFFile reads
// what is needed. Exposed for tests and the fuzzer.
base::Error CheckELFBytes(std::span<const uint8_t> head, uint64_t file_size);

}  // namespace sherpa
