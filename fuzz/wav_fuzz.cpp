// Fuzzes the WAV reader and the raw 16-bit conversion with arbitrary bytes,
// read as they are and as the chunks after a valid header and fmt chunk.
// Checks that ReadWAV either fails with an error wrapping
// ErrUnsupportedAudio() whose text carries the sentinel's prefix, or returns
// samples that are a contiguous run of the input decoded by PCM16, all in
// [-1, 1); and that PCM16 gives floor(n / 2) samples, each the signed
// little-endian value times 2^-15; and that judging the headers alone
// (CheckWAVHeaders) gives ReadWAV's verdict. The sanitizers catch any read
// outside the input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "speaker/wav.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

float sampleAt(const uint8_t* p) {
  return static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8))) /
         32768.0f;
}

bool inRange(const std::vector<float>& samples) {
  for (float x : samples) {
    if (!(x >= -1.0f && x < 1.0f)) return false;
  }
  return true;
}

// ReadWAV's contract on one input, and the same verdict from its headers
// alone (CheckWAVHeaders).
void checkRead(std::span<const uint8_t> in) {
  base::Result<std::vector<float>> r = speaker::ReadWAV(in);
  base::Error headers = speaker::CheckWAVHeaders(
      [in](uint64_t offset, uint8_t* dst, size_t n) {
        check(offset + n <= in.size());
        std::copy(in.begin() + offset, in.begin() + offset + n, dst);
        return true;
      },
      in.size());
  check(headers.ok() == r.ok());
  if (!r.ok()) check(headers.text() == r.error().text());
  if (!r.ok()) {
    static const std::string kPrefix = "unsupported audio format: ";
    check(r.error().Is(speaker::ErrUnsupportedAudio()));
    check(r.error().text().compare(0, kPrefix.size(), kPrefix) == 0);
    return;
  }
  // Success needs at least the 12-byte header and two chunk headers before
  // the samples (a fmt chunk may declare a short size, so the data chunk
  // header can sit inside the 16 bytes its fields are read from).
  constexpr size_t kMinHeaders = 12 + 8 + 8;
  const std::vector<float>& samples = *r;
  check(in.size() >= kMinHeaders + 2 * samples.size());
  check(inRange(samples));
  // The samples are the PCM16 of some run of the input after the headers;
  // find one such start (the data body need not be 2-aligned).
  bool found = samples.empty();
  for (size_t start = kMinHeaders; !found && start + 2 * samples.size() <= in.size(); ++start) {
    size_t i = 0;
    while (i < samples.size() && sampleAt(in.data() + start + 2 * i) == samples[i]) ++i;
    found = i == samples.size();
  }
  check(found);
}

// A RIFF/WAVE header and a valid 16 kHz mono PCM16 fmt chunk. Random bytes
// almost never spell the fmt fields, so each input is also read as the
// chunks following this prefix, which takes the fuzzer straight to the
// data chunk paths.
constexpr uint8_t kPrefix[] = {
    'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E',  // size ignored
    'f', 'm', 't', ' ', 16, 0, 0, 0,                      // fmt, 16 bytes
    1, 0, 1, 0,                                           // PCM, mono
    0x80, 0x3E, 0, 0,                                     // 16000 Hz
    0, 0x7D, 0, 0, 2, 0, 16, 0,                           // 32000 B/s, align 2, 16 bits
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);

  const std::vector<float> raw = speaker::PCM16(in);
  check(raw.size() == size / 2);
  for (size_t i = 0; i < raw.size(); ++i) check(raw[i] == sampleAt(data + 2 * i));
  check(inRange(raw));

  checkRead(in);

  std::vector<uint8_t> prefixed(std::begin(kPrefix), std::end(kPrefix));
  prefixed.insert(prefixed.end(), data, data + size);
  checkRead(prefixed);
  return 0;
}
