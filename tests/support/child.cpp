/*
 * Runs a program as a child process for tests. The constructor makes a private temp directory and
 * spawns the binary with stdin from /dev/null and stdout and stderr sent to files there. Wait
 * polls without blocking and keeps the exit status once the child is reaped; Signal and the
 * destructor check that status so a reaped pid is never signalled. Stdout, Stderr and
 * WaitForStderr reread the capture files, so output can be read while the child still runs.
 * CpuTime reads the kernel's per-process stat file.
 */
#include "support/child.h"

#include "support/run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>


namespace testing_support {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

Child::Child(const std::vector<std::string>& args,
             const std::map<std::string, std::optional<std::string>>& env, const std::string& bin) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tindrel-child-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why it gets the non-const buffer of tmpl.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;

  const SpawnArgs spawn(bin, args, env);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // posix_spawn returns an error number rather than setting errno, hence strerror(rc) below.
  const int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, spawn.argv(), spawn.envp());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("spawn failed: " + std::string(std::strerror(rc)));
}

Child::~Child() {
  // Only a child that Wait has not reaped is killed, and waitpid then reaps it so no zombie
  // remains.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::chrono::milliseconds Child::CpuTime() const {
  // Fields 14 and 15 of /proc/<pid>/stat, after the command name in
  // parentheses (which may itself hold spaces).
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last ')' ends the command name even if the name holds one; skipping ") " makes the first
  // field read field 3.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::chrono::milliseconds(0);
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // Clock ticks to milliseconds: 250 ticks at 100 per second give 2500 ms.
  return std::chrono::milliseconds((utime + stime) * 1000 / static_cast<unsigned long long>(ticks));
}

void Child::Signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child killed by a signal reports 128 plus its number, so SIGKILL gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string Child::Stdout() const { return slurp(dir_ + "/stdout"); }
std::string Child::Stderr() const { return slurp(dir_ + "/stderr"); }

bool Child::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The stderr file is reread whole on each poll, 20 ms apart, until the text appears or time
    // runs out.
    if (Stderr().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testing_support
