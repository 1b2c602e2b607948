// Child: the built tindrel running in the background, for tests that talk
// to it while it runs (the HTTP service) and then signal it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class Child {
 public:
  // Starts `bin` (default: the built tindrel) with `args`; the environment
  // is the test's with `env` applied (nullopt removes a variable). Standard
  // input is /dev/null; standard output and error go to files read by
  // Stdout() and Stderr().
  Child(const std::vector<std::string>& args,
        const std::map<std::string, std::optional<std::string>>& env = {},
        const std::string& bin = TINDREL_BIN);
  // Kills the child if it still runs.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Signal(int sig);

  // The exit status (128 + signal when killed), or nullopt when the child
  // has not ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until Stderr() contains `text`; false after `timeout`.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::string dir_;
};

}  // namespace testing_support
