// Fuzzes the ELF check on arbitrary bytes taken as a whole file: in memory
// and through the file reader (an in-memory file) it must return the same
// verdict, never crash or read out of bounds. Random bytes rarely spell an
// x86-64 shared object's identification, so each input is also checked
// with one written over its first bytes, which takes the fuzzer straight to
// the program header table.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "sherpa/elf_check.h"

namespace {

void checkBoth(std::span<const uint8_t> bytes) {
  static const int fd = memfd_create("lib", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0) std::abort();
  if (ftruncate(fd, 0) != 0) std::abort();
  if (!bytes.empty() && pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    std::abort();
  }
  base::Error from_memory = sherpa::CheckELFBytes(bytes, bytes.size());
  base::Error from_file = sherpa::CheckELFFile(path);
  if (from_file.ok() != from_memory.ok()) std::abort();
  if (!from_file.ok() && from_file.text() != from_memory.text()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkBoth({data, size});
  // Magic, 64-bit, little-endian, version; ET_DYN; EM_X86_64.
  std::vector<uint8_t> elf(data, data + size);
  if (elf.size() < 20) elf.resize(20);
  const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::copy(std::begin(ident), std::end(ident), elf.begin());
  elf[16] = 3, elf[17] = 0, elf[18] = 62, elf[19] = 0;
  checkBoth(elf);
  return 0;
}
