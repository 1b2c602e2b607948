/*
 * Tests how the asset locator finds the model and the sherpa-onnx runtime. It covers the
 * per-platform runtime table, how Resolve picks the model directory, the model file and the
 * runtime directory, and how Check reports what is missing. Resolve's sources are arguments,
 * environment variables, HOME, an optional manifest.json and the executable's directory. Tests
 * change the process environment only through ScopedEnv, which puts each variable back on scope
 * exit, so HOME and the SPEAKER_* variables end as they began. TempDir gives each case its own
 * directory, so manifests and library files planted by one case never reach another.
 */
#include "assets/locate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "assets/fetch.h"
#include "base/path.h"
#include "support/run.h"

namespace assets {
namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

// Sets or clears environment variables for one test and restores them.
class ScopedEnv {
 public:
  // The current value is saved before anything changes. A null value unsets the variable; a
  // non-null one overwrites it, since setenv's third argument is 1.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // old_ stays empty when the variable was unset, and the destructor reads that as "unset it
    // again".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  // Nested objects for one name unwind in reverse order. Each one restores the value its enclosing
  // object set, so HOME returns to the temp path before the outer guard returns it to the real
  // one.
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
  }

 private:
  // The pointer itself is kept, not a copy. Every caller here passes a string literal, which
  // outlives the object.
  const char* name_;
  // The value is copied into a std::string because the buffer getenv returns may be overwritten by
  // the setenv or unsetenv call that follows.
  std::optional<std::string> old_;
};

// This is the model file name expected whenever no usable manifest names another file.
const std::string kDefaultModel = "3dspeaker_speech_eres2net_sv_en_voxceleb_16k.onnx";

// Lookups are case-sensitive: "Linux" fails the same way an unsupported arch does. Each failure
// message lists every supported os/arch pair after the requested one.
TEST(RuntimeTable, Rows) {
  auto linux_rt = RuntimeFor("linux", "amd64");
  ASSERT_TRUE(linux_rt.ok());
  EXPECT_EQ(linux_rt->Libs, (std::vector<std::string>{"libonnxruntime.so", "libsherpa-onnx-c-api.so"}));
  EXPECT_EQ(linux_rt->Archive.Size, 9042137);
  auto win = RuntimeFor("windows", "amd64");
  ASSERT_TRUE(win.ok());
  EXPECT_EQ(win->Dir, "sherpa-onnx-v1.13.1-win-x64-shared-MT-Release-lib");
  EXPECT_EQ(win->Libs.size(), 3u);
  for (auto [os, arch] : {std::pair{"linux", "arm64"}, std::pair{"Linux", "amd64"}}) {
    auto r = RuntimeFor(os, arch);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), std::string("no sherpa-onnx runtime for ") + os + "/" + arch +
                                    " (have linux/amd64, windows/amd64)");
  }
  // A row is a copy.
  linux_rt->Libs.clear();
  EXPECT_EQ(RuntimeFor("linux", "amd64")->Libs.size(), 2u);
  // ModelAsset's Name must match kDefaultModel for the Resolve expectations below to hold.
  EXPECT_EQ(ModelAsset().Name, kDefaultModel);
  EXPECT_EQ(ModelAsset().Size, 26500000);
}

// For each location the order of precedence is: argument, then environment variable, then a
// default under HOME.
TEST(Resolve, OptionEnvironmentDefault) {
  TempDir home;
  ScopedEnv h("HOME", home.path().c_str());
  {
    ScopedEnv m("SPEAKER_MODEL_DIR", "");  // empty counts as unset
    ScopedEnv r("SPEAKER_RUNTIME_DIR", nullptr);
    // With both variables absent or empty, both paths derive from HOME. The runtime dir is the
    // model dir plus runtime/<os>-<arch>, and these expectations assume a linux/amd64 host.
    auto loc = Resolve("", "");
    ASSERT_TRUE(loc.ok());
    const std::string dir = home.path() + "/.qor-cli/models/speaker-eres2net";
    EXPECT_EQ(loc->model_dir, dir);
    EXPECT_EQ(loc->model_path, dir + "/" + kDefaultModel);
    EXPECT_EQ(loc->runtime_dir, dir + "/runtime/linux-amd64");
  }
  {
    ScopedEnv m("SPEAKER_MODEL_DIR", "/env/models");
    ScopedEnv r("SPEAKER_RUNTIME_DIR", "/env/rt/");
    auto loc = Resolve("", "");
    ASSERT_TRUE(loc.ok());
    EXPECT_EQ(loc->model_dir, "/env/models");
    EXPECT_EQ(loc->runtime_dir, "/env/rt/");  // kept as given
    // Arguments override both variables. A trailing slash in the model dir is kept in model_dir,
    // and model_path does not double it: "/opt/m/" gives "/opt/m/" followed by the file name.
    loc = Resolve("/opt/m/", "/opt/r");
    EXPECT_EQ(loc->model_dir, "/opt/m/");
    EXPECT_EQ(loc->model_path, "/opt/m/" + kDefaultModel);
    EXPECT_EQ(loc->runtime_dir, "/opt/r");
  }
  {
    ScopedEnv m("SPEAKER_MODEL_DIR", nullptr);
    ScopedEnv r("SPEAKER_RUNTIME_DIR", nullptr);
    // A relative "." model dir is joined without a "./" prefix, so model_path is the bare file
    // name and the runtime dir is "runtime/linux-amd64".
    auto loc = Resolve(".", "");
    ASSERT_TRUE(loc.ok());
    EXPECT_EQ(loc->model_dir, ".");
    EXPECT_EQ(loc->model_path, kDefaultModel);
    EXPECT_EQ(loc->runtime_dir, "runtime/linux-amd64");
    // HOME is cleared only after the relative case, since Resolve needs it only when neither an
    // argument nor the environment names the model dir.
    ScopedEnv no_home("HOME", nullptr);
    auto bad = Resolve("", "");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "$HOME is not defined");
  }
}

// SPEAKER_RUNTIME_DIR is set, so in every case the runtime dir comes from the environment and only
// the model file name varies.
TEST(Resolve, Manifest) {
  ScopedEnv r("SPEAKER_RUNTIME_DIR", "/rt");
  struct Case {
    const char* name;
    const char* manifest;  // nullptr: no file
    std::string want_file;
  } const kCases[] = {
      {"no manifest", nullptr, kDefaultModel},
      {"files.model", R"({"name":"speaker-eres2net","files":{"model":"other.onnx"}})", "other.onnx"},
      {"key case ignored", R"({"FILES":{"model":"other.onnx"},"extra":[1,2]})", "other.onnx"},
      {"absolute entry joined", R"({"files":{"model":"/abs/m.onnx"}})", "abs/m.onnx"},
      {"empty entry", R"({"files":{"model":""}})", kDefaultModel},
      {"no files member", R"({"name":"x"})", kDefaultModel},
      {"wrong type elsewhere", R"({"version":3,"files":{"model":"other.onnx"}})", kDefaultModel},
      {"files not strings", R"({"files":{"model":"other.onnx","x":1}})", kDefaultModel},
      {"not json", "{files", kDefaultModel},
      {"not an object", "[]", kDefaultModel},
      {"top-level null", "null", kDefaultModel},
      {"spaced null", " null ", kDefaultModel},
      {"truncated null", "nul", kDefaultModel},
      {"lone n", "n", kDefaultModel},
      {"null and more", "null x", kDefaultModel},
      {"later null files", R"({"files":{"model":"other.onnx"},"files":null})", kDefaultModel},
      {"later files after null", R"({"files":null,"FILES":{"model":"other.onnx"}})", "other.onnx"},
      {"later entry wins", R"({"files":{"model":"a.onnx"},"files":{"model":"other.onnx"}})", "other.onnx"},
  };
  // A manifest counts only if it parses as a JSON object with no type mismatch anywhere, including
  // another member such as "version":3. Anything else gives the default name. Member names match
  // without regard to case, and a later duplicate replaces an earlier one, so a later "files":null
  // drops the entry. An empty entry also falls back to the default.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    // Cases with a null manifest leave the directory empty, which exercises the no-file path.
    if (c.manifest) d.Write("manifest.json", c.manifest);
    auto loc = Resolve(d.path(), "");
    ASSERT_TRUE(loc.ok());
    // The path is always model dir + "/" + name. The absolute entry "/abs/m.onnx" ends up as
    // <dir>/abs/m.onnx.
    EXPECT_EQ(loc->model_path, d.path() + "/" + c.want_file);
  }
}

TEST(Resolve, ManifestThatIsNotARegularFile) {
  // A FIFO nobody writes to, a directory, a device: none is waited for or
  // read; the default model name applies.
  ScopedEnv r("SPEAKER_RUNTIME_DIR", "/rt");
  TempDir d;
  const std::string manifest = d.path() + "/manifest.json";
  // A FIFO with no writer would block an open for reading, so this test hangs unless the file type
  // is checked before the manifest is opened.
  ASSERT_EQ(mkfifo(manifest.c_str(), 0600), 0);
  auto loc = Resolve(d.path(), "");
  ASSERT_TRUE(loc.ok());
  EXPECT_EQ(loc->model_path, d.path() + "/" + kDefaultModel);
  // Called directly, readManifest shows the rejection that Resolve turns into the default name.
  EXPECT_EQ(readManifest(manifest).error().text(), "read " + manifest + ": not a regular file");
  // /dev/zero is a character device that never reaches end of file; it is refused too.
  EXPECT_FALSE(readManifest("/dev/zero").ok());

  TempDir big;
  // This manifest's JSON is valid but padded with 2 << 20 = 2097152 spaces. At that size it is
  // ignored.
  big.Write("manifest.json", R"({"files":{"model":"other.onnx"}})" + std::string(2 << 20, ' '));
  loc = Resolve(big.path(), "");
  ASSERT_TRUE(loc.ok());
  EXPECT_EQ(loc->model_path, big.path() + "/" + kDefaultModel);
}

// /proc/self/exe is Linux-only. Cleanup's destructor removes the planted libraries on every exit,
// including an ASSERT failure, so no later run finds them beside the binary.
TEST(Resolve, ExecutableDirectoryFallback) {
  // The test binary's own directory stands in for the executable's.
  char exe[4096];
  // readlink writes no terminator, so one byte is kept free for the NUL set on the next line but
  // one.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  const std::string exe_dir = base::DirName(exe);
  ScopedEnv r("SPEAKER_RUNTIME_DIR", nullptr);
  TempDir models;
  const std::string def = models.path() + "/runtime/linux-amd64";
  const fs::path ort = fs::path(exe_dir) / "libonnxruntime.so";
  const fs::path api = fs::path(exe_dir) / "libsherpa-onnx-c-api.so";
  struct Cleanup {
    fs::path a, b;
    // fs::remove on an absent path returns false without throwing, so removing a library never
    // copied is harmless.
    ~Cleanup() { fs::remove(a); fs::remove(b); }
  } cleanup{ort, api};

  // Only one library beside the executable: keep the default.
  TempDir scratch;
  // Write returns the new file's path; overwrite_existing replaces anything a previous run left.
  fs::copy_file(scratch.Write("x", "lib"), ort, fs::copy_options::overwrite_existing);
  // The fallback needs every listed library beside the executable. With only one there, the
  // default is kept even though that directory does not exist yet.
  EXPECT_EQ(Resolve(models.path(), "")->runtime_dir, def);
  // Both present (non-empty): the executable's directory.
  fs::copy_file(scratch.Write("y", "lib"), api, fs::copy_options::overwrite_existing);
  EXPECT_EQ(Resolve(models.path(), "")->runtime_dir, exe_dir);
  // A zero-byte library counts as absent.
  fs::resize_file(api, 0);
  EXPECT_EQ(Resolve(models.path(), "")->runtime_dir, def);
  // Never when an option names the directory.
  fs::resize_file(api, 3);
  EXPECT_EQ(Resolve(models.path(), "/named")->runtime_dir, "/named");
  // The default wins when it has everything itself.
  fs::create_directories(def);
  scratch.Write("z", "lib");
  fs::copy_file(scratch.path() + "/z", def + "/libonnxruntime.so");
  fs::copy_file(scratch.path() + "/z", def + "/libsherpa-onnx-c-api.so");
  EXPECT_EQ(Resolve(models.path(), "")->runtime_dir, def);
}

// Check reports one gap at a time, model first. Each error wraps ErrAssetsMissing, so callers can
// test it with Is rather than by text.
TEST(Check, Messages) {
  TempDir d;
  const std::string rt_dir = d.path() + "/rt";
  fs::create_directories(rt_dir);
  // Locations is built directly, without Resolve, so Check runs on fixed paths.
  Locations loc{d.path(), d.path() + "/m.onnx", rt_dir};
  const std::string model_missing = "missing: model " + loc.model_path +
                                    " not found; run `qor model speaker-eres2net init` (or "
                                    "`tindrel runtime --with-model`)";
  const std::string libs_missing =
      "missing: sherpa-onnx libraries not found in " + rt_dir + "; run `tindrel runtime`";

  base::Error err = Check(loc);  // both missing: the model is reported
  EXPECT_EQ(err.text(), model_missing);
  EXPECT_TRUE(err.Is(ErrAssetsMissing()));
  d.Write("m.onnx", "");  // zero bytes is not found
  EXPECT_EQ(Check(loc).text(), model_missing);
  d.Write("m.onnx", "model");
  err = Check(loc);
  EXPECT_EQ(err.text(), libs_missing);
  EXPECT_TRUE(err.Is(ErrAssetsMissing()));
  // One library non-empty and one empty still fails. The message names the directory, not the
  // file.
  d.Write("rt/libonnxruntime.so", "x");
  d.Write("rt/libsherpa-onnx-c-api.so", "");
  EXPECT_EQ(Check(loc).text(), libs_missing);
  // A directory under a library's name has a size, but is no library.
  fs::remove(rt_dir + "/libsherpa-onnx-c-api.so");
  // Creating a file beneath the name makes the library name a non-empty directory.
  fs::create_directories(rt_dir + "/libsherpa-onnx-c-api.so/x");
  EXPECT_EQ(Check(loc).text(), libs_missing);
  fs::remove_all(rt_dir + "/libsherpa-onnx-c-api.so");
  d.Write("rt/libsherpa-onnx-c-api.so", "x");
  // Check passes only once the model and both libraries are non-empty regular files.
  EXPECT_TRUE(Check(loc).ok());
  EXPECT_TRUE(LibsPresent("/nonexistent", Runtime{}));  // an empty list is present
}

}  // namespace
}  // namespace assets
