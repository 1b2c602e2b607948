#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json_read.h"
#include "cli/commands.h"
#include "speaker/wav.h"

namespace cli {

namespace {

// No clip above 2^31 - 1 samples (4 GiB of data) can be handed to the
// library, so a bigger file, or a device that never ends, is refused before
// it is read.
constexpr size_t kMaxClipBytes = (size_t{1} << 32) + (size_t{1} << 20);

}  // namespace

base::Result<std::vector<float>> readClip(const std::string& path) {
  base::Result<base::Bytes> bytes = base::ReadFile(path, kMaxClipBytes);
  if (!bytes.ok()) return bytes.error();
  return speaker::ReadWAV(bytes->span());
}

base::Result<std::vector<float>> readVector(const std::string& path) {
  base::Result<base::Bytes> bytes = base::ReadFile(path, base::kMaxJsonBytes);
  if (!bytes.ok()) return bytes.error();
  std::optional<std::vector<float>> v = base::ParseVectorDocument(bytes->view());
  if (!v) {
    return base::Error::New(path + ": not a vector ({\"embedding\":[\u2026]} or [...])");
  }
  return std::move(*v);
}

}  // namespace cli
