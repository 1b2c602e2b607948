// Test helpers: run the built tindrel binary and capture what it prints, and
// locate the test assets that scripts/setup.sh makes under .deps/.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/temp_dir.h"

namespace testing_support {

struct Outcome {
  int status = -1;   // exit status; 128 + signal when killed by a signal
  std::string out;   // standard output
  std::string err;   // standard error
};

// Runs the program at `bin` (default: the built tindrel) with `args`. The
// child's environment is the test's environment with the entries of `env`
// applied on top: a value of std::nullopt removes the variable.
Outcome RunTindrel(const std::vector<std::string>& args,
            const std::map<std::string, std::optional<std::string>>& env = {},
            const std::string& bin = TINDREL_BIN);

// The argument and environment arrays posix_spawn takes for running `bin`
// with `args`, in the test's environment with `env` applied on top
// (std::nullopt removes a variable). Valid as long as this object lives.
class SpawnArgs {
 public:
  SpawnArgs(const std::string& bin, const std::vector<std::string>& args,
            const std::map<std::string, std::optional<std::string>>& env);
  SpawnArgs(const SpawnArgs&) = delete;
  SpawnArgs& operator=(const SpawnArgs&) = delete;

  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

// Paths of the assets made by scripts/setup.sh.
std::string DepsDir();        // .deps
std::string RuntimeDir();     // .deps/runtime (libonnxruntime.so, libsherpa-onnx-c-api.so)
std::string ModelDir();       // .deps/model (192-d test model under the default name)
std::string Model256Dir();    // .deps/model256 (256-d variant)
// .deps/crafted/<variant>: a damaged model made by make_test_model.py --variant.
std::string CraftedModelDir(const std::string& variant);
std::string Fixture(const std::string& name);  // .deps/fixtures/<name>
inline constexpr const char* kModelName = "3dspeaker_speech_eres2net_sv_en_voxceleb_16k.onnx";

// A program started by Start, running alongside the test.
class Running {
 public:
  Running(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  pid_t pid() const { return pid_; }
  // Reads standard error until it contains `text` or ends; true when found.
  bool WaitForStderr(const std::string& text);
  // Collects the rest of the output and the exit status.
  Outcome Wait();

 private:
  pid_t pid_;
  int out_fd_, err_fd_;
  std::string err_so_far_;
};

// Starts `bin` with `args` like RunTindrel, without waiting for it.
std::unique_ptr<Running> Start(const std::vector<std::string>& args,
                               const std::map<std::string, std::optional<std::string>>& env,
                               const std::string& bin);

// A fresh directory under the system temp dir, removed by the destructor.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return dir_.path(); }
  // Writes `bytes` to path()/name and returns the full path.
  std::string Write(const std::string& name, const std::string& bytes) const;

 private:
  base::TempDir dir_;
};

}  // namespace testing_support
