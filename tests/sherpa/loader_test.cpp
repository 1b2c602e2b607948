// The loader against real files: the installed runtime, broken library
// files, and stand-in API libraries built here from fake_sherpa.c with one
// symbol left out. The work of a first Load (detail::load) is repeatable on
// fresh Api records; the once-per-process Load itself is checked by a
// single test, the only one in this program that calls it.
#include "sherpa/loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/run.h"

namespace sherpa {
namespace {

using testing_support::TempDir;

std::vector<void*> Slots(const Api& a) {
  return {reinterpret_cast<void*>(a.create_extractor), reinterpret_cast<void*>(a.destroy_extractor),
          reinterpret_cast<void*>(a.dim),              reinterpret_cast<void*>(a.create_stream),
          reinterpret_cast<void*>(a.destroy_stream),   reinterpret_cast<void*>(a.accept_waveform),
          reinterpret_cast<void*>(a.input_finished),   reinterpret_cast<void*>(a.is_ready),
          reinterpret_cast<void*>(a.compute_embedding), reinterpret_cast<void*>(a.destroy_embedding)};
}

// Builds tests/sherpa/fake_sherpa.c with `defines` into dir/name.
void BuildFake(const TempDir& dir, const std::string& name, const std::string& defines) {
  const std::string cmd = "cc -shared -fPIC -o '" + dir.path() + "/" + name + "' " + defines + " '" +
                          TINDREL_SOURCE_DIR + "/tests/sherpa/fake_sherpa.c'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

bool IsLoaded(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) dlclose(h);  // drops only the reference NOLOAD took
  return h != nullptr;
}

TEST(JoinLibPath, JoinsAndCleansLikeGo) {
  struct Case {
    const char* dir;
    const char* name;
    bool windows;
    const char* want;
  };
  const Case kCases[] = {
      {"/opt/rt", "libx.so", false, "/opt/rt/libx.so"},
      {"/opt/rt/", "libx.so", false, "/opt/rt/libx.so"},
      {"/opt//rt/./sub/..", "libx.so", false, "/opt/rt/libx.so"},
      {"rt", "libx.so", false, "rt/libx.so"},
      {"./rt", "libx.so", false, "rt/libx.so"},
      {".", "libx.so", false, "libx.so"},
      {"../rt", "libx.so", false, "../rt/libx.so"},
      {"/..", "libx.so", false, "/libx.so"},
      {"/", "libx.so", false, "/libx.so"},
      {"C:\\rt", "x.dll", true, "C:\\rt\\x.dll"},
      {"C:/rt/", "x.dll", true, "C:\\rt\\x.dll"},
      {"C:\\a\\..\\rt\\.\\", "x.dll", true, "C:\\rt\\x.dll"},
      {"C:\\..", "x.dll", true, "C:\\x.dll"},
      {"rt", "x.dll", true, "rt\\x.dll"},
      {"\\\\host\\share\\rt", "x.dll", true, "\\\\host\\share\\rt\\x.dll"},
      {"//host/share/../rt", "x.dll", true, "\\\\host\\share\\rt\\x.dll"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.dir) + (c.windows ? " (windows)" : ""));
    EXPECT_EQ(detail::joinLibPath(c.dir, c.name, c.windows), c.want);
  }
}

TEST(LoadWork, EmptyDirectory) {
  Api api;
  base::Error err = detail::load("", api);
  EXPECT_EQ(err.text(), "sherpa: empty runtime dir");
  EXPECT_EQ(Slots(api), Slots(Api{}));
}

TEST(LoadWork, MissingRuntimeLibraryIsNamedAndStopsTheLoad) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(BuildFake(dir, detail::kApiLib, ""));
  Api api;
  // The message shows the joined, cleaned path.
  base::Error err = detail::load(dir.path() + "//./", api);
  const std::string want_path = dir.path() + "/libonnxruntime.so";
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "sherpa: open " + want_path + ": " + err.cause().text());
  EXPECT_NE(err.cause().text().find("No such file"), std::string::npos) << err.cause().text();
  EXPECT_FALSE(IsLoaded(dir.path() + "/" + detail::kApiLib));
  EXPECT_EQ(Slots(api), Slots(Api{}));
}

TEST(LoadWork, UnopenableLibraryFiles) {
  struct Case {
    const char* name;
    std::string runtime_bytes;  // written as libonnxruntime.so unless "build"
    std::string api_bytes;      // written as libsherpa-onnx-c-api.so unless "build"/"absent"
    const char* failing;        // the library the message names
  };
  const Case kCases[] = {
      {"zero-byte runtime", "", "build", detail::kRuntimeLib},
      {"text runtime", "not a library\n", "build", detail::kRuntimeLib},
      {"API library absent", "build", "absent", detail::kApiLib},
      {"zero-byte API library", "build", "", detail::kApiLib},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.runtime_bytes == "build") {
      ASSERT_NO_FATAL_FAILURE(BuildFake(dir, detail::kRuntimeLib, "-DNO_API"));
    } else {
      dir.Write(detail::kRuntimeLib, c.runtime_bytes);
    }
    if (c.api_bytes == "build") {
      ASSERT_NO_FATAL_FAILURE(BuildFake(dir, detail::kApiLib, ""));
    } else if (c.api_bytes != "absent") {
      dir.Write(detail::kApiLib, c.api_bytes);
    }
    Api api;
    base::Error err = detail::load(dir.path(), api);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.text(), "sherpa: open " + dir.path() + "/" + c.failing + ": " + err.cause().text());
    EXPECT_FALSE(err.cause().text().empty());
    EXPECT_EQ(Slots(api), Slots(Api{}));
  }
}

TEST(LoadWork, FirstMissingSymbolIsNamedAndEarlierOnesStayBound) {
  for (size_t missing : {0u, 3u, 9u}) {  // index into the binding table
    const char* symbol = kBindingTable[missing].symbol;
    SCOPED_TRACE(symbol);
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(BuildFake(dir, detail::kRuntimeLib, "-DNO_API"));
    ASSERT_NO_FATAL_FAILURE(BuildFake(dir, detail::kApiLib, "-DOMIT_" + std::to_string(missing + 1)));
    Api api;
    base::Error err = detail::load(dir.path(), api);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.text(), std::string("sherpa: ") + symbol + ": " + err.cause().text());
    EXPECT_NE(err.cause().text().find(symbol), std::string::npos) << err.cause().text();

    // Bound slots hold the library's own functions, each in its own slot.
    void* lib = dlopen((dir.path() + "/" + detail::kApiLib).c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    const std::vector<void*> slots = Slots(api);
    for (size_t i = 0; i < slots.size(); ++i) {
      SCOPED_TRACE(kBindingTable[i].symbol);
      EXPECT_EQ(slots[i], i < missing ? dlsym(lib, kBindingTable[i].symbol) : nullptr);
    }
    dlclose(lib);
    if (missing > 2) {
      EXPECT_EQ(api.dim(nullptr), 77);  // the fake's answer
    }
  }
}

TEST(LoadWork, InstalledRuntimeBindsEverySlot) {
  Api api;
  base::Error err = detail::load(testing_support::RuntimeDir(), api);
  ASSERT_TRUE(err.ok()) << err.text();
  for (void* slot : Slots(api)) EXPECT_NE(slot, nullptr);
  // The process-wide Api is only ever filled by Load.
  EXPECT_FALSE(Loaded());
}

// The only test here that calls Load: its first outcome is the process's.
TEST(Load, FirstOutcomeIsRememberedForEveryCaller) {
  constexpr int kThreads = 8;
  std::vector<base::Error> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&got, i] { got[i] = Load(""); });
  }
  for (auto& t : threads) t.join();
  for (const base::Error& e : got) {
    EXPECT_EQ(e.text(), "sherpa: empty runtime dir");
    EXPECT_EQ(e, got[0]);  // one outcome, not one per caller
  }
  // A directory that would load is not even tried now.
  base::Error later = Load(testing_support::RuntimeDir());
  EXPECT_EQ(later, got[0]);
  EXPECT_FALSE(Loaded());
}

}  // namespace
}  // namespace sherpa
