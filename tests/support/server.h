// A loopback HTTP(S) server for tests: tests/support/http_fixture.py run as
// a child process on 127.0.0.1 with a system-chosen port. See the script
// for what each path serves. The server ends when the object is destroyed.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

class TestServer {
 public:
  struct Options {
    std::string root = ".";   // directory served under /files/ and friends
    std::string log;          // file each request path is appended to
    std::string cert, key;    // PEM files: serve HTTPS
  };
  // Serves `root` over HTTP; with a certificate and key over HTTPS.
  explicit TestServer(const std::string& root = ".", const std::string& cert = "", const std::string& key = "")
      : TestServer(Options{root, "", cert, key}) {}
  explicit TestServer(const Options& opt);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with a certificate).
  const std::string& base() const { return base_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  std::string base_;
};

// Writes a throw-away self-signed certificate for 127.0.0.1 and its key
// into `dir` (cert.pem, key.pem) with the openssl command.
void MakeSelfSignedCert(const std::string& dir);

}  // namespace testing_support
