// Fuzzes the WAV reader and the raw 16-bit conversion with arbitrary bytes.
// Checks that ReadWAV either fails with an error wrapping
// ErrUnsupportedAudio() whose text carries the sentinel's prefix, or returns
// samples that are a contiguous run of the input decoded by PCM16, all in
// [-1, 1); and that PCM16 gives floor(n / 2) samples, each the signed
// little-endian value times 2^-15. The sanitizers catch any read outside
// the input.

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);

  const std::vector<float> raw = speaker::PCM16(in);
  check(raw.size() == size / 2);
  for (size_t i = 0; i < raw.size(); ++i) check(raw[i] == sampleAt(data + 2 * i));
  check(inRange(raw));

  base::Result<std::vector<float>> r = speaker::ReadWAV(in);
  if (!r.ok()) {
    static const std::string kPrefix = "unsupported audio format: ";
    check(r.error().Is(speaker::ErrUnsupportedAudio()));
    check(r.error().text().compare(0, kPrefix.size(), kPrefix) == 0);
    return 0;
  }
  // Success needs at least the 12-byte header and two chunk headers before
  // the samples (a fmt chunk may declare a short size, so the data chunk
  // header can sit inside the 16 bytes its fields are read from).
  constexpr size_t kMinHeaders = 12 + 8 + 8;
  const std::vector<float>& samples = *r;
  check(size >= kMinHeaders + 2 * samples.size());
  check(inRange(samples));
  // The samples are the PCM16 of some run of the input starting after the
  // headers; find one such start (the data body need not be 2-aligned).
  bool found = samples.empty();
  for (size_t start = kMinHeaders; !found && start + 2 * samples.size() <= size; ++start) {
    size_t i = 0;
    while (i < samples.size() && sampleAt(data + start + 2 * i) == samples[i]) ++i;
    found = i == samples.size();
  }
  check(found);
  return 0;
}
