// The yardstick for /v1/embed: the same engine the service opens, embedding
// the same clip one request at a time with nothing around it.
//
//   embed_serial <model-dir> <runtime-dir> <raw-s16le-file> <seconds>
//
// Prints "embeddings/s <rate>" after running for the given time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "cli/engine_open.h"
#include "speaker/wav.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: embed_serial <model-dir> <runtime-dir> <raw-s16le-file> <seconds>\n");
    return 2;
  }
  base::Result<base::Bytes> raw = base::ReadFile(argv[3], size_t{1} << 30);
  if (!raw.ok()) {
    std::fprintf(stderr, "%s\n", raw.error().text().c_str());
    return 1;
  }
  base::Result<cli::OpenEngine> open = cli::openEngine(argv[1], argv[2], 2);
  if (!open.ok()) {
    std::fprintf(stderr, "%s\n", open.error().text().c_str());
    return 1;
  }
  const double secs = std::atof(argv[4]);
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::duration<double>(secs);
  long n = 0;
  while (std::chrono::steady_clock::now() < until) {
    const std::vector<float> samples = speaker::PCM16(raw->span());  // as the service decodes each body
    base::Result<std::vector<float>> v = open->engine().Embed(samples);
    if (!v.ok()) {
      std::fprintf(stderr, "%s\n", v.error().text().c_str());
      return 1;
    }
    ++n;
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("embeddings/s %.1f\n", static_cast<double>(n) / took);
  return 0;
}
