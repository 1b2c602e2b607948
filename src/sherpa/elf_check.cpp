#include "sherpa/elf_check.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <vector>

#include "base/fs.h"

namespace sherpa {
namespace {

// From the ELF specification (elf.h), spelled out so this builds on any
// host.
constexpr size_t kEhdrSize = 64;    // sizeof(Elf64_Ehdr)
constexpr size_t kPhdrSize = 56;    // sizeof(Elf64_Phdr)
constexpr uint8_t kClass64 = 2;     // ELFCLASS64
constexpr uint8_t kDataLSB = 1;     // ELFDATA2LSB
constexpr uint16_t kTypeDyn = 3;    // ET_DYN
constexpr uint32_t kPtLoad = 1;     // PT_LOAD

// The program header table is read whole; real libraries have a dozen
// entries, and the format allows at most 65535.
constexpr uint64_t kMaxPhdrTable = uint64_t{65535} * kPhdrSize;

struct Machine {
  uint16_t id;
  const char* name;
};
constexpr Machine kMachines[] = {
    {3, "x86"},       {8, "mips"},    {20, "ppc"},        {21, "ppc64"},    {22, "s390x"},
    {40, "arm"},      {62, "x86-64"}, {183, "aarch64"},   {243, "riscv64"}, {258, "loongarch64"},
};

#if defined(__aarch64__)
constexpr uint16_t kHostMachine = 183;
#else
constexpr uint16_t kHostMachine = 62;  // the only platform the runtime table lists
#endif

std::string machineName(uint16_t id) {
  for (const Machine& m : kMachines) {
    if (m.id == id) return m.name;
  }
  return "machine " + std::to_string(id);
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

// Where the program header table lies, once the identification passed.
struct Table {
  uint64_t offset;
  uint64_t bytes;
};

// Checks the ELF header in `head` (which holds at least its 64 bytes, or
// the whole file when that is shorter). On success stores the table's
// place in `table`.
base::Error checkHeader(std::span<const uint8_t> head, uint64_t file_size, Table* table) {
  const uint8_t* h = head.data();
  if (head.size() < 4 || h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') {
    return base::Error::New("not an ELF file");
  }
  if (head.size() < kEhdrSize) return base::Error::New("file is truncated");
  if (h[4] != kClass64) return base::Error::New("not a 64-bit library");
  if (h[5] != kDataLSB) return base::Error::New("not a little-endian library");
  const uint16_t machine = le16(h + 18);
  if (machine != kHostMachine) {
    return base::Error::New("built for " + machineName(machine) + ", not " +
                            machineName(kHostMachine));
  }
  if (le16(h + 16) != kTypeDyn) return base::Error::New("not a shared library");
  const uint64_t phoff = le64(h + 32);
  const uint16_t phentsize = le16(h + 54);
  const uint16_t phnum = le16(h + 56);
  if (phentsize != kPhdrSize || phnum == 0) return base::Error::New("not a shared library");
  const uint64_t bytes = uint64_t{phnum} * kPhdrSize;
  if (phoff > file_size || bytes > file_size - phoff) return base::Error::New("file is truncated");
  *table = {phoff, bytes};
  return base::Error();
}

// Checks the loadable segments of the table at `phdrs`.
base::Error checkSegments(const uint8_t* phdrs, size_t count, uint64_t file_size) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = phdrs + i * kPhdrSize;
    if (le32(p) != kPtLoad) continue;
    const uint64_t offset = le64(p + 8);
    const uint64_t filesz = le64(p + 32);
    if (offset > file_size || filesz > file_size - offset) {
      return base::Error::New("file is truncated");
    }
  }
  return base::Error();
}

#ifndef _WIN32
base::Error readError(int err) {
  return base::Error::WithCode("cannot read file: " + base::ErrnoText(err), err);
}

// Reads exactly `n` bytes at `offset`; a short read means the file shrank.
base::Error readAt(int fd, uint64_t offset, uint8_t* dst, size_t n) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, dst, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return readError(errno);
    }
    if (got == 0) return base::Error::New("file is truncated");
    dst += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return base::Error();
}
#endif  // _WIN32

}  // namespace

base::Error CheckELFBytes(std::span<const uint8_t> head, uint64_t file_size) {
  Table table{};
  if (base::Error e = checkHeader(head, file_size, &table); !e.ok()) return e;
  if (table.offset > head.size() || table.bytes > head.size() - table.offset) {
    return base::Error::New("file is truncated");
  }
  return checkSegments(head.data() + table.offset, table.bytes / kPhdrSize, file_size);
}

#ifndef _WIN32
base::Error CheckELFFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return readError(errno);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return readError(errno);
  if (S_ISDIR(st.st_mode)) return readError(EISDIR);
  // A pipe or device would be read without end; the loader maps files.
  if (!S_ISREG(st.st_mode)) return base::Error::New("not a regular file");
  const auto size = static_cast<uint64_t>(st.st_size);

  uint8_t ehdr[kEhdrSize];
  const size_t first = size < kEhdrSize ? static_cast<size_t>(size) : kEhdrSize;
  if (base::Error e = readAt(fd, 0, ehdr, first); !e.ok()) return e;
  Table table{};
  if (base::Error e = checkHeader({ehdr, first}, size, &table); !e.ok()) return e;
  if (table.bytes > kMaxPhdrTable) return base::Error::New("not a shared library");
  std::vector<uint8_t> phdrs(static_cast<size_t>(table.bytes));
  if (base::Error e = readAt(fd, table.offset, phdrs.data(), phdrs.size()); !e.ok()) return e;
  return checkSegments(phdrs.data(), phdrs.size() / kPhdrSize, size);
}

#endif  // _WIN32

}  // namespace sherpa
