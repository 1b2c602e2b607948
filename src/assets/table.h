// The pinned, build-time description of what tindrel can fetch: one release
// archive of sherpa-onnx shared libraries per supported platform, and the
// speaker model. Everything here is a constant of the build.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace assets {

// The sherpa-onnx release the table pins.
inline constexpr std::string_view SherpaVersion = "1.13.1";

// One downloadable file.
struct Asset {
  std::string Name;     // file name: where it is saved, the default model name
  std::string URL;      // absolute https address
  std::string SHA256;   // 64 lowercase hex digits; empty while not pinned (downloads refuse it)
  int64_t Size = 0;     // progress total when the server announces no length
};

// One row of the runtime table: the library archive for one platform.
struct Runtime {
  std::string OS;                 // "linux", "windows"
  std::string Arch;               // "amd64"
  Asset Archive;                  // bzip2-compressed tar
  std::string Dir;                // top directory inside the archive; libraries in Dir/lib
  std::vector<std::string> Libs;  // libraries the program needs, in a fixed order
};

// The sentinel for absent model or libraries, text "missing". Errors that
// wrap it make the program exit with status 3.
const base::Error& ErrAssetsMissing();

// The speaker model.
const Asset& ModelAsset();

// The runtime table, linux/amd64 first, then windows/amd64.
const std::vector<Runtime>& Runtimes();

// A copy of the first row whose OS and Arch equal the arguments exactly, or
// the error "no sherpa-onnx runtime for %s/%s (have linux/amd64, windows/amd64)".
base::Result<Runtime> RuntimeFor(std::string_view os, std::string_view arch);

// The running build's operating-system and architecture names, as the
// table writes them (e.g. "linux", "amd64").
std::string_view ThisOS();
std::string_view ThisArch();

// RuntimeFor(ThisOS(), ThisArch()).
base::Result<Runtime> ThisRuntime();

namespace detail {

// A link-time seam, called once with the build's pinned table before
// anyone sees it. The program links table_hook.cpp, which changes nothing.
// The end-to-end tests link a program of their own with a replacement
// (tests/support/asset_mirror.cpp) that points the addresses at a loopback
// server and the digests at the test files, so the installer runs for real
// without the real release files; the shipped program has no such setting.
void AdjustTable(Asset& model, std::vector<Runtime>& runtimes);

}  // namespace detail

}  // namespace assets
