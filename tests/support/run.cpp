/*
 * Starts a program with posix_spawn, gives it /dev/null as input, captures its standard output and
 * error through pipes, and collects what it printed and how it ended. SpawnArgs builds the argv
 * and envp arrays from the test's environment plus overrides. Start spawns the child and returns a
 * Running that owns the pid and the read ends. Running::WaitForStderr reads error output early;
 * Running::Wait keeps that text and drains the rest. The file also names the asset directories
 * under the deps root and wraps a temporary directory.
 */
#include "support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

// POSIX declares environ without a header; it is this test process's environment, copied into each
// child.
extern char** environ;

// The native runtime leaks a few bytes on purpose (ONNX Runtime's one-time
// CPU probe) and on every model it fails to create; neither is ours to fix,
// so the leak checker leaves those two libraries alone.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libonnxruntime.so\nleak:libsherpa-onnx-c-api.so\n";
}
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

namespace testing_support {

SpawnArgs::SpawnArgs(const std::string& bin, const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& env) {
  // A map keeps one value per name, so an override replaces an inherited entry, and the child's
  // environment comes out sorted by name.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Entries without '=' are dropped.
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) merged[k] = *v; else merged.erase(k);
  }
  for (const auto& [k, v] : merged) env_.push_back(k + "=" + v);
  // The char* arrays point into env_ and args_, which are filled completely before any pointer is
  // taken, so no later push_back reallocates them. Copying is deleted because a copy's pointers
  // would still point into the original's strings.
  for (auto& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
  // argv[0] is the binary path itself, followed by the caller's arguments.
  args_.push_back(bin);
  args_.insert(args_.end(), args.begin(), args.end());
  for (auto& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
}

std::unique_ptr<Running> Start(const std::vector<std::string>& args,
                               const std::map<std::string, std::optional<std::string>>& env,
                               const std::string& bin) {
  const SpawnArgs spawn(bin, args, env);
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps every pipe end out of the child except where the dup2 actions place them on
  // descriptors 1 and 2. A stray write end left open would keep the reader from ever seeing end of
  // file.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  pid_t pid;
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, spawn.argv(), spawn.envp());
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops its write ends whether or not the spawn worked, so the read ends reach end of
  // file once the child's copies close.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error("spawn failed: " + std::string(std::strerror(rc)));
  return std::make_unique<Running>(pid, out_pipe[0], err_pipe[0]);
}

Running::~Running() {
  if (pid_ > 0) {
    // A Running dropped without Wait kills and reaps the child, so no process or zombie outlives
    // the test.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

bool Running::WaitForStderr(const std::string& text) {
  char buf[4096];
  // Reads block. Bytes read past the match stay in err_so_far_ for Wait. This returns false on end
  // of file or a read error, e.g. when the child exits without ever printing text.
  while (err_so_far_.find(text) == std::string::npos) {
    ssize_t n = read(err_fd_, buf, sizeof buf);
    if (n <= 0) return false;
    err_so_far_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

Outcome Running::Wait() {
  Outcome o;
  // Error output already consumed by WaitForStderr starts the captured stderr, so none of it is
  // lost.
  o.err = std::move(err_so_far_);
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    // Both pipes are drained together, so a child blocked on a full pipe is never left waiting
    // while the other pipe is being read. A read of zero or less closes that side.
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A descriptor set to -1 is ignored by poll and skipped here.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  // Both descriptors are already closed and the child is reaped below, so the destructor finds
  // nothing left to close or kill.
  out_fd_ = err_fd_ = -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // For example, a child killed by SIGTERM (15) reports 143.
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

Outcome RunTindrel(const std::vector<std::string>& args,
                   const std::map<std::string, std::optional<std::string>>& env,
                   const std::string& bin) {
  // The temporary Running lives until Wait returns; its destructor then has nothing left to do.
  return Start(args, env, bin)->Wait();
}

std::string DepsDir() { return TINDREL_DEPS_DIR; }
std::string RuntimeDir() { return DepsDir() + "/runtime"; }
std::string ModelDir() { return DepsDir() + "/model"; }
std::string Model256Dir() { return DepsDir() + "/model256"; }
std::string CraftedModelDir(const std::string& variant) { return DepsDir() + "/crafted/" + variant; }
std::string Fixture(const std::string& name) { return DepsDir() + "/fixtures/" + name; }

TempDir::TempDir() {
  base::Result<base::TempDir> d = base::TempDir::Make("", "tindrel-test-*");
  if (!d.ok()) throw std::runtime_error(d.error().text());
  dir_ = std::move(*d);
}

std::string TempDir::Write(const std::string& name, const std::string& bytes) const {
  std::string p = path() + "/" + name;
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

}  // namespace testing_support
