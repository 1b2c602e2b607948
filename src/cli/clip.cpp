#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json_read.h"
#include "cli/commands.h"
#include "media/convert.h"
#include "speaker/wav.h"

namespace cli {

namespace {

// No clip above 2^31 - 1 samples (4 GiB of data) can be handed to the
// library, so a bigger file, or a device that never ends, is refused before
// it is read.
constexpr size_t kMaxClipBytes = (size_t{1} << 32) + (size_t{1} << 20);

// A vector file is a few kilobytes; the service takes request bodies of up
// to this size, and a vector file gets no more room than a request.
constexpr size_t kMaxVectorBytes = size_t{64} << 20;

// A regular file big enough to hold more samples than the library takes
// is judged by its headers before any of it is read: its data chunk may
// be small (then it is read as usual), or too long (then it is refused
// without reading and decoding gigabytes). Anything that cannot be looked
// at here is left to the full read, which reports it.
base::Error checkClipHeaders(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Error();
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return base::Error();
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size / 2 <= speaker::kMaxSamples) return base::Error();
  bool read_failed = false;
  base::Error err = speaker::CheckWAVHeaders(
      [&](uint64_t offset, uint8_t* dst, size_t n) {
        while (n > 0) {
          const ssize_t got = ::pread(fd, dst, n, static_cast<off_t>(offset));
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) {
            read_failed = true;
            return false;
          }
          dst += got;
          offset += static_cast<uint64_t>(got);
          n -= static_cast<size_t>(got);
        }
        return true;
      },
      size);
  return read_failed ? base::Error() : err;
}

}  // namespace

base::Result<std::vector<float>> readClip(const std::string& path) {
  if (base::Error e = checkClipHeaders(path); !e.ok()) return e;
  base::Result<base::Bytes> bytes = base::ReadFile(path, kMaxClipBytes);
  if (!bytes.ok()) return bytes.error();
  return speaker::ReadWAV(bytes->span());
}

base::Result<std::vector<float>> readRecording(const std::string& path) {
  base::Result<int64_t> max_seconds = media::MaxSecondsFromEnv();
  if (!max_seconds.ok()) return max_seconds.error();
  base::Result<base::Bytes> bytes = base::ReadFile(path, kMaxClipBytes);
  if (!bytes.ok()) return bytes.error();
  media::ConvertOptions options;
  options.max_seconds = *max_seconds;
  return media::ConvertRecording(bytes->span(), options);
}

base::Result<std::vector<float>> readVector(const std::string& path) {
  base::Result<base::Bytes> bytes = base::ReadFile(path, kMaxVectorBytes);
  if (!bytes.ok()) return bytes.error();
  std::optional<std::vector<float>> v = base::ParseVectorDocument(bytes->view());
  if (!v) {
    return base::Error::New(path + ": not a vector ({\"embedding\":[\u2026]} or [...])");
  }
  return std::move(*v);
}

}  // namespace cli
