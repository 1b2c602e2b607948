#include "sherpa/loader.h"

#include <atomic>
#include <mutex>
#include <string>

#include "base/path.h"
#include "sherpa/guard.h"
#include "sherpa/load_error.h"
#include "sherpa/runtime_log.h"

namespace sherpa {
namespace {

#ifdef _WIN32
constexpr bool kWindowsPaths = true;
#else
constexpr bool kWindowsPaths = false;
#endif

Api& processApi() {
  static Api api;
  return api;
}

// Set, with release order, after the first load has finished writing the
// slots, so Loaded() may look at them from any thread.
std::atomic<bool> load_done{false};

// The API library a successful load opened; written before load_done.
void* api_library = nullptr;

// Binds one slot. The platform lookup reports failures as values, but the
// loader must not let anything escape whatever the platform does, so the
// binding runs fenced too.
base::Error registerSymbol(void* lib, const Binding& entry, Api& api) {
  base::Result<void*> address = base::Error::New("symbol not looked up");
  base::Error thrown = Guard([&] {
    address = detail::lookupSymbol(lib, entry.symbol);
    if (address.ok()) entry.bind(api, *address);
  });
  base::Error err = !thrown.ok() ? thrown : address.ok() ? base::Error() : address.error();
  if (err.ok()) return err;
  return base::Error::Wrap(std::string("sherpa: ") + entry.symbol + ": " + err.text(), err);
}

base::Result<void*> openOne(const std::string& dir, const char* name, bool export_symbols) {
  const std::string path = detail::joinLibPath(dir, name, kWindowsPaths);
  base::Result<void*> lib = base::Error::New("library not opened");
  base::Error thrown = Guard([&] { lib = detail::openLib(path, export_symbols); });
  if (!thrown.ok()) lib = thrown;
  if (lib.ok()) return lib;
  // Only the Windows loader produces the codes that get a hint.
  base::Error described = detail::describeLoadError(lib.error());
  return base::Error::Wrap("sherpa: open " + path + ": " + described.text(), described);
}

}  // namespace

const Api& ProcessApi() { return processApi(); }

namespace detail {

std::string joinLibPath(const std::string& dir, const char* name, bool windows) {
  if (!windows) return base::JoinPath({dir, name});
  // Clean with '/' as the only separator, keeping the volume out of it,
  // then turn the separators back into the native ones.
  std::string p = dir.empty() ? std::string(name) : dir + "/" + name;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::string volume;
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    volume = p.substr(0, 2);
  } else if (p.size() > 2 && p[0] == '/' && p[1] == '/' && p[2] != '/') {
    // UNC: the host and share names belong to the volume.
    size_t host_end = p.find('/', 2);
    size_t share_end = host_end == std::string::npos ? std::string::npos : p.find('/', host_end + 1);
    volume = p.substr(0, share_end);
  }
  std::string rest = base::CleanPath(p.substr(volume.size()));
  if (!volume.empty() && rest == ".") rest.clear();
  std::string out = volume + rest;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

base::Error load(const std::string& dir, Api& api) {
  if (dir.empty()) return base::Error::New("sherpa: empty runtime dir");
  // The API library resolves its ONNX Runtime dependency against what the
  // process already has, so that one goes first.
  base::Result<void*> runtime = openOne(dir, kRuntimeLib, true);
  if (!runtime.ok()) return runtime.error();
  quietRuntimeLog(*runtime);
  base::Result<void*> lib = openOne(dir, kApiLib, false);
  if (!lib.ok()) return lib.error();
  for (const Binding& entry : kBindingTable) {
    if (base::Error err = registerSymbol(*lib, entry, api); !err.ok()) return err;
  }
  if (&api == &processApi()) api_library = *lib;
  return base::Error();
}

}  // namespace detail

base::Error Load(const std::string& runtime_dir) {
  static std::once_flag once;
  static base::Error outcome;
  std::call_once(once, [&] {
    outcome = detail::load(runtime_dir, processApi());
    load_done.store(true, std::memory_order_release);
  });
  return outcome;
}

base::Result<const VadApi*> LoadVoiceActivity() {
  static std::once_flag once;
  static VadApi api;
  static base::Error outcome;
  if (!Loaded() || api_library == nullptr) return base::Error::New("sherpa: libraries not loaded");
  std::call_once(once, [] {
    base::Error thrown = Guard([&] { outcome = base::BindSymbols(api_library, kVadBindingTable, api); });
    if (!thrown.ok()) outcome = thrown;
    if (!outcome.ok()) outcome = base::Error::Wrap("sherpa: " + outcome.text(), outcome);
  });
  if (!outcome.ok()) return outcome;
  return static_cast<const VadApi*>(&api);
}

bool Loaded() {
  return load_done.load(std::memory_order_acquire) && processApi().create_extractor != nullptr;
}

}  // namespace sherpa
