/*
 * Tests that CheckELFBytes and CheckELFFile accept a 64-bit little-endian x86-64 shared object
 * whose loadable segments lie inside the file, and reject other inputs with a fixed reason string.
 * Elf builds such a header in memory with put writing little-endian fields, and each byte case
 * pairs a header prefix with the file size the check is told. The file cases run the check through
 * the filesystem, including a named pipe, a missing path and a directory, and also compare the
 * errno the error carries.
 */
#include "sherpa/elf_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "support/run.h"

namespace sherpa {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low n bytes of v at b[at] in little-endian order; b must already hold at+n bytes.
void put(Bytes& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A 64-bit little-endian x86-64 shared object header with its program
// header table right after it; segments are added with Segment.
struct Elf {
  // 64 zero bytes, the ELF64 file header; program headers are appended after it.
  Bytes bytes = Bytes(64, 0);
  Elf() {
    bytes[0] = 0x7f, bytes[1] = 'E', bytes[2] = 'L', bytes[3] = 'F';
    // Identification bytes: class 2 (64-bit), data 1 (little-endian), version 1.
    bytes[4] = 2, bytes[5] = 1, bytes[6] = 1;
    put(bytes, 16, 3, 2);   // ET_DYN
    put(bytes, 18, 62, 2);  // EM_X86_64
    put(bytes, 32, 64, 8);  // e_phoff
    put(bytes, 54, 56, 2);  // e_phentsize
  }
  // Appends a 56-byte program header with type at 0, file offset at 8 and file size at 32.
  Elf& Segment(uint32_t type, uint64_t offset, uint64_t filesz) {
    Bytes p(56, 0);
    put(p, 0, type, 4);
    put(p, 8, offset, 8);
    put(p, 32, filesz, 8);
    bytes.insert(bytes.end(), p.begin(), p.end());
    // (size − 64) / 56 counts the entries: after three Segment calls 232 bytes give 3.
    put(bytes, 56, (bytes.size() - 64) / 56, 2);  // e_phnum
    return *this;
  }
  Elf& Set(size_t at, uint64_t v, int n) {
    put(bytes, at, v, n);
    return *this;
  }
};

TEST(CheckELF, Headers) {
  const uint64_t kSize = 100000;
  // Types 1 and 6 are loadable and program-header segments; the last loadable one ends exactly at
  // kSize (4096 + 95904), so a size one smaller puts it one byte past the end.
  const Elf good = Elf().Segment(1, 0, 4096).Segment(6, 64, 112).Segment(1, 4096, kSize - 4096);
  // head is what the check reads and size the file length it is told; head may be shorter than the
  // table it describes, as when 100 bytes hold only part of the 232-byte header and table.
  struct Case {
    const char* name;
    Bytes head;
    uint64_t size;
    std::string reason;  // "" when the loader may have it
  } const kCases[] = {
      {"good", good.bytes, kSize, ""},
      {"segment one byte past the end", good.bytes, kSize - 1, "file is truncated"},
      {"cut in the table", good.bytes, 100, "file is truncated"},
      {"cut in the header", Bytes(good.bytes.begin(), good.bytes.begin() + 40), 40, "file is truncated"},
      {"only the magic", Bytes(good.bytes.begin(), good.bytes.begin() + 4), 4, "file is truncated"},
      {"empty", {}, 0, "not an ELF file"},
      {"text", Bytes{'n', 'o', 't', ' ', 'E', 'L', 'F'}, 7, "not an ELF file"},
      {"32-bit", Elf(good).Set(4, 1, 1).bytes, kSize, "not a 64-bit library"},
      {"big-endian", Elf(good).Set(5, 2, 1).bytes, kSize, "not a little-endian library"},
      {"aarch64", Elf(good).Set(18, 183, 2).bytes, kSize, "built for aarch64, not x86-64"},
      {"x86", Elf(good).Set(18, 3, 2).bytes, kSize, "built for x86, not x86-64"},
      {"unknown machine", Elf(good).Set(18, 4242, 2).bytes, kSize, "built for machine 4242, not x86-64"},
      {"executable", Elf(good).Set(16, 2, 2).bytes, kSize, "not a shared library"},
      {"odd table entries", Elf(good).Set(54, 32, 2).bytes, kSize, "not a shared library"},
      {"no table", Elf().bytes, kSize, "not a shared library"},
      {"table far out", Elf(good).Set(32, uint64_t{1} << 62, 8).bytes, kSize, "file is truncated"},
      {"segment offset far out", Elf().Segment(1, ~uint64_t{0}, 1).bytes, kSize, "file is truncated"},
      {"segment size wraps", Elf().Segment(1, 16, ~uint64_t{0} - 8).bytes, kSize, "file is truncated"},
      {"other segment types are not loaded", Elf().Segment(4, kSize, 100).bytes, kSize, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Offsets must be checked with overflow in mind: offset 16 plus size 2^64−9 wraps to 7 in 64
    // bits, yet that case must still be called truncated.
    base::Error e = CheckELFBytes(c.head, c.size);
    EXPECT_EQ(e.ok() ? "" : e.text(), c.reason);
  }
}

TEST(CheckELF, Files) {
  testing_support::TempDir dir;
  // One loadable segment of 5000 bytes from offset 0: good.so is padded to exactly 5000 bytes,
  // cut.so to 120 + 100 = 220.
  const Elf elf = Elf().Segment(1, 0, 5000);
  const std::string whole(elf.bytes.begin(), elf.bytes.end());
  const std::string good = dir.Write("good.so", whole + std::string(5000 - whole.size(), '\0'));
  const std::string cut = dir.Write("cut.so", whole + std::string(100, '\0'));
  const std::string fifo = dir.path() + "/fifo.so";
  // A named pipe with no writer, so the type has to be checked before any read.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string reason;
    // errno carried by the error; 0 for refusals based on content.
    long code = 0;
  } const kCases[] = {
      {"runtime", testing_support::RuntimeDir() + "/libonnxruntime.so", ""},
      {"api", testing_support::RuntimeDir() + "/libsherpa-onnx-c-api.so", ""},
      {"good", good, ""},
      {"cut", cut, "file is truncated"},
      // Not opened for reading without end, nor waited on.
      {"fifo", fifo, "not a regular file"},
      {"missing", dir.path() + "/none.so", "cannot read file: no such file or directory", ENOENT},
      {"directory", dir.path(), "cannot read file: is a directory", EISDIR},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Error e = CheckELFFile(c.path);
    EXPECT_EQ(e.ok() ? "" : e.text(), c.reason);
    EXPECT_EQ(e.code(), c.code);
  }
}

}  // namespace
}  // namespace sherpa
