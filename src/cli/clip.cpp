#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json_read.h"
#include "cli/commands.h"
#include "speaker/wav.h"

namespace cli {

base::Result<std::vector<float>> readClip(const std::string& path) {
  base::Result<std::vector<uint8_t>> bytes = base::ReadFile(path);
  if (!bytes.ok()) return bytes.error();
  return speaker::ReadWAV(*bytes);
}

base::Result<std::vector<float>> readVector(const std::string& path) {
  base::Result<std::vector<uint8_t>> bytes = base::ReadFile(path);
  if (!bytes.ok()) return bytes.error();
  std::optional<std::vector<float>> v = base::ParseVectorDocument(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!v) {
    return base::Error::New(path + ": not a vector ({\"embedding\":[\u2026]} or [...])");
  }
  return std::move(*v);
}

}  // namespace cli
