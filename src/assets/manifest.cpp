#include <string>
#include <string_view>

#include "assets/locate.h"
#include "base/fs.h"
#include "base/json_read.h"

namespace assets {

namespace {

// Far above any real manifest (a few hundred bytes).
constexpr size_t kMaxManifestBytes = 1 << 20;

}  // namespace

base::Result<Manifest> readManifest(const std::string& path) {
  // The manifest is optional and small: a FIFO, a device or a huge file in
  // its place counts as unreadable rather than being waited for or read.
  base::Result<base::Bytes> bytes = base::ReadFile(path, kMaxManifestBytes, base::FileKinds::kRegularOnly);
  if (!bytes.ok()) return bytes.error();
  return decodeManifest(bytes->view());
}

base::Result<Manifest> decodeManifest(std::string_view text) {
  base::JsonDocument doc;
  if (base::Error e = doc.Open(text); !e.ok()) return e;
  Manifest m;
  base::Result<simdjson::ondemand::json_type> type = doc.RootType();
  if (!type.ok()) return type.error();
  if (*type == simdjson::ondemand::json_type::null) {
    // A null document decodes to an empty manifest, as it would for any
    // record.
    if (base::Error e = doc.RootNull(); !e.ok()) return e;
    if (base::Error e = doc.Finish(); !e.ok()) return e;
    return m;
  }
  base::JsonObject obj;
  if (base::Error e = doc.RootObject(obj); !e.ok()) return e;
  static constexpr std::string_view kNames[] = {"name", "version", "installPath", "files"};
  base::Error e = base::ReadJsonRecord(obj, kNames, [&](int field, base::JsonValue v) -> base::Error {
    switch (field) {
      case 0: return base::ReadJsonString(v, m.Name);
      case 1: return base::ReadJsonString(v, m.Version);
      case 2: return base::ReadJsonString(v, m.InstallPath);
      default: return base::ReadStringMap(v, m.Files);
    }
  });
  if (e.ok()) e = doc.Finish();
  if (!e.ok()) return e;
  return m;
}

}  // namespace assets
