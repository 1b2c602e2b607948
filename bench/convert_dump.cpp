// Converts one recording as the service's convert=1 does and writes the
// 16 kHz mono samples to standard output as raw little-endian float32, for
// bench/convert.py (resampler figures, speed and memory of the conversion
// alone). Usage: convert_dump FILE
#include <cstdio>
#include <string>

#include "base/fs.h"
#include "media/convert.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: convert_dump FILE\n");
    return 2;
  }
  base::Result<base::Bytes> bytes = base::ReadFile(argv[1], size_t{1} << 32);
  if (!bytes.ok()) {
    std::fprintf(stderr, "convert_dump: %s\n", bytes.error().text().c_str());
    return 1;
  }
  base::Result<std::vector<float>> samples = media::ConvertRecording(bytes->span(), {});
  if (!samples.ok()) {
    std::fprintf(stderr, "convert_dump: %s\n", samples.error().text().c_str());
    return 1;
  }
  if (std::fwrite(samples->data(), sizeof(float), samples->size(), stdout) != samples->size()) return 1;
  return 0;
}
