/*
 * Runs a Python HTTP fixture as a child process and learns its port from the first line it prints.
 * The constructor builds the interpreter's command line and spawns it with a pipe on standard
 * input and one on standard output. It then reads one line, parses it as the port and forms the
 * base URL. The destructor closes the input pipe, then signals and reaps the child.
 * MakeSelfSignedCert calls openssl to make the PEM files that HTTPS mode takes.
 */
#include "support/server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testing_support {

TestServer::TestServer(const Options& opt) {
  std::vector<std::string> args{"/usr/bin/python3", std::string(TINDREL_SOURCE_DIR) + "/tests/support/http_fixture.py",
                                "--root", opt.root};
  // The key is passed only together with a certificate: an empty cert means plain HTTP even when a
  // key is set.
  if (!opt.log.empty()) args.insert(args.end(), {"--log", opt.log});
  if (!opt.cert.empty()) args.insert(args.end(), {"--cert", opt.cert, "--key", opt.key});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in_pipe[0]);
  close(out_pipe[1]);
  // The write end is kept, so the child's standard input stays open until the destructor closes
  // it.
  stdin_fd_ = in_pipe[1];
  if (rc != 0) throw std::runtime_error(std::string("spawn python3: ") + std::strerror(rc));
  // The port is the first line on the child's standard output. It is read one byte at a time so
  // that nothing past the newline is consumed; reading also stops at end of file.
  std::string line;
  char c;
  while (read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
  close(out_pipe[0]);
  // atoi gives 0 for an empty or non-numeric line, e.g. when the script exits before printing, and
  // the check below turns that into an exception.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) throw std::runtime_error("test server did not start");
  base_ = (opt.cert.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
}

TestServer::~TestServer() {
  // Closing standard input comes before the signal, as the comment below describes.
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    // Threads stuck in a deliberate stall keep the process alive; closing
    // its input ends the main thread, the signal the rest.
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

void MakeSelfSignedCert(const std::string& dir) {
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout '" + dir + "/key.pem' -out '" + dir +
                          "/cert.pem' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
}

}  // namespace testing_support
