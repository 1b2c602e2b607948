// TarReader: a streaming reader of tar archives (POSIX ustar, PAX extended
// headers, GNU long names), optionally bzip2-compressed, on libarchive.
// libarchive is opened at run time by its soname (libarchive.so.13) on first
// use.
//
// The reader walks the entries in archive order, one pass, bounded memory:
//
//   base::Result<TarReader> r = TarReader::FromFd(fd, TarReader::kBzip2);
//   TarReader::Entry e;
//   for (;;) {
//     base::Result<bool> more = r->Next(e);   // header errors here
//     if (!more.ok()) return more.error();
//     if (!*more) break;                       // regular end
//     ... r->Read(buf, n) until it returns 0 (content errors here) ...
//   }
//
// The input is opened lazily by the first Next, so a damaged stream is
// reported as a header error there, never by the factory. The reader does
// not own the descriptor or the memory it reads. Move-only; not safe for
// concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace syslib {

// The soname that is opened.
inline constexpr const char* kArchiveLib = "libarchive.so.13";

class TarReader {
 public:
  enum Compression { kNone, kBzip2 };

  // One entry's header: its path as stored (after PAX and GNU long-name
  // records are applied), whether it is a regular file (directories,
  // symbolic links, hard links, devices and FIFOs are not), and the size
  // its header declares (-1 when none). The header's size is a claim: Read
  // may deliver less (a sparse entry's trailing hole is not delivered at
  // all) and the caller who needs the whole file compares the two.
  struct Entry {
    std::string name;
    bool regular = false;
    int64_t size = -1;
  };

  TarReader() = default;  // reads nothing: an empty archive
  ~TarReader();
  TarReader(TarReader&& other) noexcept;
  TarReader& operator=(TarReader&& other) noexcept;
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // A reader of the file descriptor `fd` (kept open by the caller). With
  // kBzip2 the stream must be bzip2 data; anything else fails at the first
  // Next with "bzip2 data invalid: bad magic value".
  // Error: "libarchive.so.13: <loader's text>".
  static base::Result<TarReader> FromFd(int fd, Compression compression);

  // A reader of `size` bytes at `data`, which must outlive the reader.
  static base::Result<TarReader> FromMemory(const void* data, size_t size, Compression compression);

  // Moves to the next entry and fills `e`. Returns true for an entry, false
  // at the regular end of the archive, or libarchive's error (damaged
  // compression, a truncated archive, data that is not a tar).
  base::Result<bool> Next(Entry& e);

  // Reads up to `n` bytes of the current entry's content; 0 at its end.
  // Error: libarchive's text (damaged data, truncated archive).
  base::Result<size_t> Read(void* buf, size_t n);

 private:
  base::Error open();
  void* archive_ = nullptr;  // struct archive*
  int fd_ = -1;
  const void* data_ = nullptr;
  size_t size_ = 0;
  Compression compression_ = kNone;
  bool opened_ = false;
  base::Error failed_;  // sticky: a reader that failed stays failed
};

}  // namespace syslib
