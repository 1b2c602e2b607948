/*
 * Builds the asset table once, on first use, from pinned constants, and passes it through
 * detail::AdjustTable before any accessor returns it. Every public lookup reads that single
 * static, so all callers see the hook's changes alike. RuntimeFor scans the rows in order and
 * returns a copy of the first match. ThisRuntime feeds it the platform names fixed at compile
 * time.
 */
#include "assets/table.h"

#include <string>

namespace assets {

namespace {

// Where the sherpa-onnx project publishes its release files.
constexpr std::string_view kReleaseHost = "https://github.com";

std::string releaseURL(std::string_view path) { return std::string(kReleaseHost) + std::string(path); }

// The SHA-256 digests of the three published files, written by
// scripts/pin-assets.sh (run it before a release). An empty digest makes a
// download refuse the file rather than trust it unchecked.
// pin-assets: begin
constexpr std::string_view kLinuxArchiveSHA256 = "";
constexpr std::string_view kWindowsArchiveSHA256 = "";
constexpr std::string_view kModelSHA256 = "c59158379255ad66e161679cca6af8d52d51e389e3224ab7d7a7baae295c2db5";
// pin-assets: end

Asset pinnedModel() {
  // The fields follow Asset's order: file name, download address, digest, then the byte count used
  // as the progress total.
  return Asset{
      "3dspeaker_speech_eres2net_sv_en_voxceleb_16k.onnx",
      releaseURL("/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/"
                 "3dspeaker_speech_eres2net_sv_en_voxceleb_16k.onnx"),
      std::string(kModelSHA256),
      26500000,
  };
}

std::vector<Runtime> pinnedRuntimes() {
  return {
      {"linux",
       "amd64",
       {"sherpa-onnx-v1.13.1-linux-x64-shared-lib.tar.bz2",
        releaseURL("/k2-fsa/sherpa-onnx/releases/download/v1.13.1/"
                   "sherpa-onnx-v1.13.1-linux-x64-shared-lib.tar.bz2"),
        std::string(kLinuxArchiveSHA256), 9042137},
       "sherpa-onnx-v1.13.1-linux-x64-shared-lib",
       {"libonnxruntime.so", "libsherpa-onnx-c-api.so"}},
      {"windows",
       "amd64",
       {"sherpa-onnx-v1.13.1-win-x64-shared-MT-Release-lib.tar.bz2",
        releaseURL("/k2-fsa/sherpa-onnx/releases/download/v1.13.1/"
                   "sherpa-onnx-v1.13.1-win-x64-shared-MT-Release-lib.tar.bz2"),
        std::string(kWindowsArchiveSHA256), 7446586},
       "sherpa-onnx-v1.13.1-win-x64-shared-MT-Release-lib",
       {"onnxruntime.dll", "onnxruntime_providers_shared.dll", "sherpa-onnx-c-api.dll"}},
  };
}

struct Table {
  Asset model;
  std::vector<Runtime> runtimes;
};

const Table& table() {
  // The lambda runs under the thread-safe initialisation of a function-local static, so
  // AdjustTable is called exactly once even if several threads ask at the same time.
  static const Table kTable = [] {
    Table t{pinnedModel(), pinnedRuntimes()};
    detail::AdjustTable(t.model, t.runtimes);
    return t;
  }();
  return kTable;
}

}  // namespace

const base::Error& ErrAssetsMissing() {
  // It is created once, so every caller gets the same node and Is can match it by identity.
  static const base::Error kErr = base::Error::New("missing");
  return kErr;
}

const Asset& ModelAsset() { return table().model; }

const std::vector<Runtime>& Runtimes() { return table().runtimes; }

base::Result<Runtime> RuntimeFor(std::string_view os, std::string_view arch) {
  for (const Runtime& r : Runtimes()) {
    if (r.OS == os && r.Arch == arch) return r;
  }
  // The list of platforms in this text is literal, not built from Runtimes().
  return base::Error::New("no sherpa-onnx runtime for " + std::string(os) + "/" +
                          std::string(arch) + " (have linux/amd64, windows/amd64)");
}

std::string_view ThisOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#else
  // A platform outside the table, such as darwin or unknown, makes RuntimeFor fail rather than
  // pick a row.
  return "unknown";
#endif
}

std::string_view ThisArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "unknown";
#endif
}

base::Result<Runtime> ThisRuntime() { return RuntimeFor(ThisOS(), ThisArch()); }

}  // namespace assets
