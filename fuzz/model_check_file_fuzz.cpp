// Fuzzes the model check through its file reader: the bytes after the
// first are written to an in-memory file and checked through a read window
// of 1 to 255 bytes (the first byte; 0 means the real 64 KiB), so that
// fields straddle the window's edges everywhere. The verdict must be the
// one the in-memory check gives for the same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "sherpa/model_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const int fd = memfd_create("model", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0) std::abort();
  const size_t window = data[0] == 0 ? 64 * 1024 : data[0];
  std::span<const uint8_t> bytes(data + 1, size - 1);
  if (ftruncate(fd, 0) != 0) std::abort();
  if (!bytes.empty() && pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    std::abort();
  }
  base::Error from_file = sherpa::detail::CheckModelFileWithWindow(path, window);
  base::Error from_memory = sherpa::CheckModelBytes(bytes, path);
  if (from_file.ok() != from_memory.ok()) std::abort();
  if (!from_file.ok() && from_file.text() != from_memory.text()) std::abort();
  return 0;
}
