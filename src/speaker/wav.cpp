#include "speaker/wav.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "speaker/engine.h"

namespace speaker {
namespace {

// Exactly 2^-15: scaling by a power of two is exact, so this matches a
// division by 32768 bit for bit and keeps -32768 at exactly -1.
constexpr float kPCM16Scale = 1.0f / 32768.0f;

constexpr uint32_t kMaxChunkSize = 0xFFFFFFFFu;

// Little-endian loads spelled out byte by byte: correct on any host, and
// GCC and Clang turn them into single loads.
uint16_t le16(const uint8_t* p) {
  return static_cast<uint16_t>(static_cast<uint16_t>(p[0]) | static_cast<uint16_t>(p[1]) << 8);
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool hasID(const uint8_t* p, const char (&id)[5]) { return std::memcmp(p, id, 4) == 0; }

// A large output buffer comes fresh from mmap, and faulting it in 4 KiB at a
// time can cost far more than the decoding itself: on a virtual machine we
// measured about 0.6 s to first-touch 128 MiB, and about 30 ms with
// transparent huge pages. The advice must be given before the first touch;
// it is only advice, so a refusal (THP off, other kernels) changes nothing.
void preferHugePages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  if (bytes < 2 * kHugePage) return;
  const auto start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

base::Error unsupported(const std::string& detail) {
  return base::Error::Wrap(ErrUnsupportedAudio().text() + ": " + detail, ErrUnsupportedAudio());
}

}  // namespace

const base::Error& ErrUnsupportedAudio() {
  static const base::Error kErr = base::Error::New("unsupported audio format");
  return kErr;
}

namespace {

// Where the samples of a file lie, as its chunk headers tell.
struct DataChunk {
  uint64_t start;
  uint64_t end;
};

// Walks the chunks of a RIFF/WAVE file of `len` bytes, reading only the
// RIFF header, the chunk headers and the fmt fields through
// `read(offset, dst, n)` (offset + n <= len), and checks everything
// ReadWAV checks before decoding. A false from `read` ends the walk with
// an error of no particular text.
template <typename Read>
base::Result<DataChunk> findData(Read&& read, uint64_t len) {
  uint8_t head[12];
  if (len < 12 || !read(0, head, 12) || !hasID(head, "RIFF") || !hasID(head + 8, "WAVE")) {
    return unsupported("not a RIFF/WAVE file");
  }

  uint32_t format = 0, channels = 0, rate = 0, bits = 0;
  // 64 bits: offset + 8 + 0xFFFFFFFF + 1 cannot wrap for any file.
  uint64_t off = 12;
  while (off + 8 <= len) {
    uint8_t chunk[8];
    if (!read(off, chunk, 8)) return base::Error::New("read failed");
    const uint32_t size = le32(chunk + 4);
    if (hasID(chunk, "data")) {
      // No fmt chunk yet and a fmt chunk claiming 0 Hz are reported alike:
      // neither says what the samples are.
      if (rate == 0) return unsupported("data chunk before fmt");
      if (format != 1 || bits != 16 || channels != 1 || rate != SampleRate) {
        return unsupported("want 16-bit PCM mono " + std::to_string(SampleRate) +
                           " Hz, got format " + std::to_string(format) + ", " +
                           std::to_string(bits) + "-bit, " + std::to_string(channels) + " ch, " +
                           std::to_string(rate) + " Hz");
      }
      // Streaming writers that cannot seek back leave the size at its
      // maximum or too large; the samples present are still good.
      const uint64_t start = off + 8;
      uint64_t end = start + size;
      if (end > len || size == kMaxChunkSize) end = len;
      const uint64_t samples = (end - start) / 2;
      if (samples > kMaxSamples) {
        return unsupported("clip of " + std::to_string(samples) + " samples is too long (at most " +
                           std::to_string(kMaxSamples) + ")");
      }
      return DataChunk{start, end};
    }
    if (hasID(chunk, "fmt ")) {
      // The declared size is deliberately not checked: the 16 fields we
      // need only have to be present in the input.
      if (off + 24 > len) return unsupported("short fmt chunk");
      uint8_t body[16];
      if (!read(off + 8, body, 16)) return base::Error::New("read failed");
      format = le16(body);
      channels = le16(body + 2);
      rate = le32(body + 4);
      bits = le16(body + 14);
    }
    off += 8 + static_cast<uint64_t>(size) + (size & 1u);
  }
  return unsupported("no data chunk");
}

}  // namespace

base::Result<std::vector<float>> ReadWAV(std::span<const uint8_t> file) {
  const uint8_t* b = file.data();
  base::Result<DataChunk> data = findData(
      [b](uint64_t offset, uint8_t* dst, size_t n) {
        std::memcpy(dst, b + offset, n);
        return true;
      },
      file.size());
  if (!data.ok()) return data.error();
  const size_t samples = static_cast<size_t>((data->end - data->start) / 2);
  try {
    return PCM16(file.subspan(data->start, data->end - data->start));
  } catch (const std::bad_alloc&) {
    return base::Error::New("out of memory for " + std::to_string(samples) + " samples");
  }
}

base::Error CheckWAVHeaders(const ReadAt& read_at, uint64_t size) {
  base::Result<DataChunk> data = findData(read_at, size);
  return data.ok() ? base::Error() : data.error();
}

std::vector<float> PCM16(std::span<const uint8_t> bytes) {
  const std::size_t n = bytes.size() / 2;
  std::vector<float> out;
  out.reserve(n);  // the one allocation, exact length, not yet touched
  preferHugePages(out.data(), n * sizeof(float));
  out.resize(n);
  const uint8_t* in = bytes.data();
  float* o = out.data();
  // Kept free of calls and aliasing doubts so the compiler vectorises it;
  // this loop is the whole cost of decoding a file.
  for (std::size_t i = 0; i < n; ++i) {
    o[i] = static_cast<float>(static_cast<int16_t>(le16(in + 2 * i))) * kPCM16Scale;
  }
  return out;
}

}  // namespace speaker
