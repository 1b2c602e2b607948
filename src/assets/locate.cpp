/*
 * Resolves the model and runtime locations and checks them with stat. Resolve settles the model
 * directory first, because the manifest path and the default runtime directory both hang off it,
 * and the manifest can only redirect the model file. The default runtime directory is the platform
 * subdirectory of the model directory. It is replaced by the executable's directory only when that
 * directory holds every library. Check reuses the same presence test, so a directory that Resolve
 * chose can still fail it.
 */
#include "assets/locate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "assets/fetch.h"
#include "base/path.h"

namespace assets {

namespace {

constexpr const char* kModelDirEnv = "SPEAKER_MODEL_DIR";
constexpr const char* kRuntimeDirEnv = "SPEAKER_RUNTIME_DIR";
constexpr const char* kModelName = "speaker-eres2net";

// An environment variable's value; unset and empty are the same.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The directory that holds the running executable, if it can be found.
std::string executableDir() {
  // readlink does not terminate its text, and a result that fills the whole 4096-byte buffer may
  // be cut short, so such a result is treated as unknown rather than used.
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  buf.resize(static_cast<size_t>(n));
  return base::DirName(buf);
}

std::string runtimeUnder(const std::string& model_dir) {
  // For example, model directory /m on linux/amd64 gives /m/runtime/linux-amd64.
  return base::JoinPath({model_dir, "runtime", std::string(ThisOS()) + "-" + std::string(ThisArch())});
}

std::string defaultRuntimeDir(const std::string& model_dir) {
  std::string def = runtimeUnder(model_dir);
  base::Result<Runtime> rt = ThisRuntime();
  // With no runtime row there is nothing to test, so the default is kept, and Check later reports
  // the platform error.
  if (!rt.ok() || LibsPresent(def, *rt)) return def;
  std::string exe_dir = executableDir();
  if (!exe_dir.empty() && LibsPresent(exe_dir, *rt)) return exe_dir;
  return def;
}

}  // namespace

base::Result<std::string> QorModelDir() {
  std::string home = env("HOME");
  if (home.empty()) return base::Error::New("$HOME is not defined");
  return base::JoinPath({home, ".qor-cli", "models", kModelName});
}

base::Result<Locations> Resolve(const std::string& model_dir_opt,
                                const std::string& runtime_dir_opt) {
  Locations loc;
  loc.model_dir = model_dir_opt;
  if (loc.model_dir.empty()) loc.model_dir = env(kModelDirEnv);
  if (loc.model_dir.empty()) {
    base::Result<std::string> dir = QorModelDir();
    if (!dir.ok()) return dir.error();
    loc.model_dir = *dir;
    loc.model_dir_default = true;
  }

  loc.model_path = base::JoinPath({loc.model_dir, ModelAsset().Name});
  base::Result<Manifest> m = readManifest(base::JoinPath({loc.model_dir, "manifest.json"}));
  if (m.ok()) {
    auto it = m->Files.find("model");
    // An absent or empty "model" entry keeps the table's file name, and a failed manifest read is
    // passed over without an error.
    if (it != m->Files.end() && !it->second.empty()) {
      loc.model_path = base::JoinPath({loc.model_dir, it->second});
    }
  }

  loc.runtime_dir = runtime_dir_opt;
  if (loc.runtime_dir.empty()) loc.runtime_dir = env(kRuntimeDirEnv);
  if (loc.runtime_dir.empty()) {
    loc.runtime_dir = defaultRuntimeDir(loc.model_dir);
    // The executable's own directory, when taken, is not one the program made.
    loc.runtime_dir_default = loc.runtime_dir == runtimeUnder(loc.model_dir);
  }
  return loc;
}

base::Error Check(const Locations& loc) {
  struct stat st {};
  // Only existence and a non-zero size are checked here, not whether the path is a regular file.
  if (::stat(loc.model_path.c_str(), &st) != 0 || st.st_size == 0) {
    return base::Error::Wrap(ErrAssetsMissing().text() + ": model " + loc.model_path +
                                 " not found; run `qor model " + kModelName +
                                 " init` (or `tindrel runtime --with-model`)",
                             ErrAssetsMissing());
  }
  base::Result<Runtime> rt = ThisRuntime();
  if (!rt.ok()) return rt.error();
  if (!LibsPresent(loc.runtime_dir, *rt)) {
    return base::Error::Wrap(ErrAssetsMissing().text() + ": sherpa-onnx libraries not found in " +
                                 loc.runtime_dir + "; run `tindrel runtime`",
                             ErrAssetsMissing());
  }
  return base::Error();
}

}  // namespace assets
