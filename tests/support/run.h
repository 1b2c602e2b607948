// Test helpers: run the built tindrel binary and capture what it prints, and
// locate the test assets that scripts/setup.sh makes under .deps/.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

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

// Paths of the assets made by scripts/setup.sh.
std::string DepsDir();        // .deps
std::string RuntimeDir();     // .deps/runtime (libonnxruntime.so, libsherpa-onnx-c-api.so)
std::string ModelDir();       // .deps/model (192-d test model under the default name)
std::string Model256Dir();    // .deps/model256 (256-d variant)
// .deps/crafted/<variant>: a damaged model made by make_test_model.py --variant.
std::string CraftedModelDir(const std::string& variant);
std::string Fixture(const std::string& name);  // .deps/fixtures/<name>
inline constexpr const char* kModelName = "3dspeaker_speech_eres2net_sv_en_voxceleb_16k.onnx";

// A fresh directory under the system temp dir, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `bytes` to path()/name and returns the full path.
  std::string Write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
};

}  // namespace testing_support
