// The serve command as a real process with the real native runtime and test
// model, talked to with curl: modes and keys, the port file, the log,
// signals and the exit status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/child.h"
#include "support/run.h"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing_support::Child;
using testing_support::Outcome;
using testing_support::RunTindrel;
using namespace std::chrono_literals;

using Env = std::map<std::string, std::optional<std::string>>;

Env assets() {
  return {{"SPEAKER_MODEL_DIR", testing_support::ModelDir()},
          {"SPEAKER_RUNTIME_DIR", testing_support::RuntimeDir()},
          {"SPEAKER_API_KEYS", std::nullopt},
          {"SPEAKER_PORT_FILE", std::nullopt}};
}

// curl with the given arguments; the output is "<body>\n<status>".
Outcome curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"-sS", "--max-time", "60", "-w", "\n%{http_code}"});
  return RunTindrel(args, {}, "/usr/bin/curl");
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string waitForFile(const std::string& path, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    const std::string s = readFile(path);
    if (!s.empty()) return s;
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

// A connection to 127.0.0.1:`port`, or -1 when refused.
int dialLocal(const std::string& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What arrives on `fd` until `text` has (or the peer closes, or 60 s pass).
std::string readUntil(int fd, std::string_view text) {
  std::string got;
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  while (got.find(text) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Waits until the server at `port` no longer accepts connections: its
// shutdown has begun. False after 30 s.
bool waitRefused(const std::string& port) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < give_up) {
    const int fd = dialLocal(port);
    if (fd < 0) return true;
    ::close(fd);
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A request to /v1/embed of `clip` whose head has been read (the server
// said 100 Continue) and half of whose body has been sent; the
// connection, or -1.
int halfSentEmbed(const std::string& port, const std::string& clip) {
  const int fd = dialLocal(port);
  if (fd < 0) return -1;
  const std::string head = "POST /v1/embed HTTP/1.1\r\nHost: x\r\nContent-Type: audio/wav\r\nExpect: 100-continue\r\n"
                           "Content-Length: " + std::to_string(clip.size()) + "\r\n\r\n";
  if (!sendAll(fd, head) || readUntil(fd, "\r\n\r\n") != "HTTP/1.1 100 Continue\r\n\r\n" ||
      !sendAll(fd, std::string_view(clip).substr(0, clip.size() / 2))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Serve, RefusedBeforeTheModelIsTouched) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> keys;
    int status;
    std::string err;
  };
  const std::string hosted =
      "tindrel: serve: hosted mode needs SPEAKER_API_KEYS (comma-separated bearer keys); use --local for an "
      "unauthenticated loopback server\n";
  const Case kCases[] = {
      {{"serve"}, std::nullopt, 1, "tindrel: serve: exactly one of --local or --listen\n"},
      {{"serve", "--local", "--listen", ":0"}, std::nullopt, 1, "tindrel: serve: exactly one of --local or --listen\n"},
      {{"serve", "--listen", "127.0.0.1:0"}, std::nullopt, 1, hosted},
      {{"serve", "--listen", "127.0.0.1:0"}, "", 1, hosted},
      {{"serve", "--listen", "127.0.0.1:0"}, " , ,, ", 1, hosted},
      // White space is Unicode's, as everywhere the program trims.
      {{"serve", "--listen", "127.0.0.1:0"}, "\u00a0", 1, hosted},
      {{"serve", "--listen", "127.0.0.1:0"}, "\u0085,\u2003", 1, hosted},
      {{"serve", "--listen", "127.0.0.1:0"}, "\u3000 ,\u2028", 1, hosted},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.size());
    // A model directory that does not exist: touching it would exit 3.
    const Outcome o = RunTindrel(c.args, {{"SPEAKER_MODEL_DIR", "/nonexistent"}, {"SPEAKER_API_KEYS", c.keys}});
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  const Outcome missing = RunTindrel({"serve", "--local"}, {{"SPEAKER_MODEL_DIR", "/nonexistent"}});
  EXPECT_EQ(missing.status, 3);
  EXPECT_THAT(missing.err, StartsWith("tindrel: missing"));
  const Outcome flag = RunTindrel({"serve", "--local", "--nope"});
  EXPECT_EQ(flag.status, 1);
  EXPECT_THAT(flag.err, HasSubstr("flag provided but not defined: -nope"));
}

TEST(Serve, LocalModePortFileLogAndCleanExit) {
  testing_support::TempDir tmp;
  const std::string dir1 = tmp.path() + "/new", port_file = dir1 + "/deeper/port";
  Env env = assets();
  env["SPEAKER_API_KEYS"] = "ignored-in-local-mode";
  Child server({"serve", "extra", "--port-file", port_file, "--local"}, env);
  const std::string port = waitForFile(port_file, 30s);
  ASSERT_THAT(port, MatchesRegex("[1-9][0-9]*")) << server.Stderr();
  struct stat st {};
  ASSERT_EQ(::stat(dir1.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir1 + "/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(port_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string base = "http://127.0.0.1:" + port;
  Outcome o = curl({base + "/api/health"});
  EXPECT_EQ(o.out, R"({"auth":false,"dim":192,"model":"speaker-eres2net","status":"ok","version":"0.1.0"})" "\n\n200");
  o = curl({"-H", "Content-Type: audio/wav", "--data-binary", "@" + testing_support::Fixture("male_1.wav"),
            base + "/v1/embed"});
  EXPECT_THAT(o.out, StartsWith(R"({"dim":192,"embedding":[)"));
  EXPECT_THAT(o.out, ::testing::EndsWith("\n200"));
  // The service gives the same vector as the embed command.
  const Outcome cli = RunTindrel({"embed", testing_support::Fixture("male_1.wav")}, assets());
  EXPECT_EQ(o.out, cli.out + "\n200");

  server.Signal(SIGINT);
  EXPECT_EQ(server.Wait(10s), 0);
  EXPECT_FALSE(std::filesystem::exists(port_file));
  const std::string log = server.Stderr();
  std::istringstream lines(log);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  ASSERT_EQ(all.size(), 2u) << log;  // listening, one request (health is not logged)
  const std::string ts = R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO )";
  EXPECT_TRUE(std::regex_match(all[0], std::regex(ts + "msg=listening addr=127\\.0\\.0\\.1:" + port + " port_file=" +
                                                     port_file + " model=\\S+\\.onnx auth=false")))
      << all[0];
  EXPECT_TRUE(std::regex_match(
      all[1], std::regex(ts + "msg=request method=POST path=/v1/embed status=200 ms=\\d+ bytes_in=\\d+")))
      << all[1];
}

TEST(Serve, HostedModeKeys) {
  testing_support::TempDir tmp;
  Env env = assets();
  // Trimmed of Unicode white space too: the second key is "k2".
  env["SPEAKER_API_KEYS"] = "k1 , \u3000,  \u00a0k2\u00a0,";
  const std::string unused_port_file = tmp.path() + "/port";
  Child server({"serve", "--listen", "127.0.0.1:0", "--port-file", unused_port_file}, env);
  ASSERT_TRUE(server.WaitForStderr("msg=listening", 30s)) << server.Stderr();
  std::smatch m;
  const std::string log = server.Stderr();
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(msg=listening addr=127\.0\.0\.1:(\d+) model=\S+ auth=true keys=2\n)")))
      << log;
  const std::string base = "http://127.0.0.1:" + m[1].str();
  const std::string pair = R"({"a":[1,0],"b":[0,1]})";

  EXPECT_EQ(curl({base + "/api/health"}).out,
            R"({"auth":true,"dim":192,"model":"speaker-eres2net","status":"ok","version":"0.1.0"})" "\n\n200");
  EXPECT_EQ(curl({"-d", pair, base + "/v1/score"}).out,
            R"({"error":{"code":"unauthorized","message":"a valid bearer key is required"}})" "\n\n401");
  EXPECT_EQ(curl({"-H", "Authorization: Bearer  k1", "-d", pair, base + "/v1/score"}).out.substr(0, 9), "{\"error\":");
  EXPECT_EQ(curl({"-H", "Authorization: Bearer k2", "-d", pair, base + "/v1/score"}).out, "{\"cosine\":0}\n\n200");
  EXPECT_FALSE(std::filesystem::exists(unused_port_file));

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(10s), 0);
  EXPECT_THAT(server.Stderr(), ::testing::Not(HasSubstr("k2")));
}

TEST(Serve, SignalDuringARequestLetsItFinish) {
  // The request is in progress when the signal comes (its head read, half
  // its body sent), and the rest of its body goes only once the server has
  // stopped accepting: it is still read and answered. What is left to do
  // then, one embedding of a clip of a few seconds, ends well inside the
  // 5 s the shutdown waits, on any machine.
  testing_support::TempDir tmp;
  const std::string port_file = tmp.path() + "/port";
  Child server({"serve", "--local", "--port-file", port_file}, assets());
  const std::string port = waitForFile(port_file, 30s);
  ASSERT_FALSE(port.empty()) << server.Stderr();
  const std::string clip = readFile(testing_support::Fixture("male_1.wav"));
  const int fd = halfSentEmbed(port, clip);
  ASSERT_GE(fd, 0);
  server.Signal(SIGTERM);
  ASSERT_TRUE(waitRefused(port));
  server.Signal(SIGTERM);  // a second signal changes nothing
  ASSERT_TRUE(sendAll(fd, std::string_view(clip).substr(clip.size() / 2)));
  const std::string answer = readUntil(fd, "]}\n");
  ::close(fd);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\n\r\n{\"dim\":192,\"embedding\":["));
  EXPECT_EQ(server.Wait(30s), 0) << server.Stderr();
  EXPECT_FALSE(std::filesystem::exists(port_file));
  EXPECT_THAT(server.Stderr(), HasSubstr("path=/v1/embed status=200"));
}

TEST(Serve, ShutdownWaitsFiveSecondsForARequestThatDoesNotEnd) {
  // A request whose body stops coming holds the shutdown for its deadline,
  // 5 s, and no longer: the process then ends with status 0 all the same.
  // Only the lower bound is exact (a timer never fires early); the upper
  // one leaves a busy machine room.
  testing_support::TempDir tmp;
  const std::string port_file = tmp.path() + "/port";
  Child server({"serve", "--local", "--port-file", port_file}, assets());
  const std::string port = waitForFile(port_file, 30s);
  ASSERT_FALSE(port.empty()) << server.Stderr();
  const int fd = halfSentEmbed(port, readFile(testing_support::Fixture("male_1.wav")));
  ASSERT_GE(fd, 0);
  const auto signalled = std::chrono::steady_clock::now();
  server.Signal(SIGTERM);
  const std::optional<int> status = server.Wait(60s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ::close(fd);
  EXPECT_EQ(status, 0) << server.Stderr();
  EXPECT_GE(took, 5s);
  EXPECT_FALSE(std::filesystem::exists(port_file));
}

TEST(Serve, PortFileInASharedDirectory) {
  // A world-writable directory, as the deployment guide's /tmp example: a
  // link planted at the port file's name is replaced, never written
  // through, and of two servers given the same port file the first to
  // stop leaves the second's file alone.
  testing_support::TempDir tmp;
  const std::string shared = tmp.path() + "/shared";
  std::filesystem::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string victim = tmp.path() + "/victim";
  std::ofstream(victim) << "precious";
  const std::string port_file = shared + "/tindrel.port";
  std::filesystem::create_symlink(victim, port_file);

  Child first({"serve", "--local", "--port-file", port_file}, assets());
  ASSERT_TRUE(first.WaitForStderr("msg=listening", 30s)) << first.Stderr();
  const std::string first_port = readFile(port_file);
  EXPECT_EQ(readFile(victim), "precious");
  ASSERT_FALSE(std::filesystem::is_symlink(port_file));

  Child second({"serve", "--local", "--port-file", port_file}, assets());
  ASSERT_TRUE(second.WaitForStderr("msg=listening", 30s)) << second.Stderr();
  const std::string second_port = readFile(port_file);
  ASSERT_NE(second_port, first_port);

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(10s), 0) << first.Stderr();
  EXPECT_EQ(readFile(port_file), second_port) << "the second server's file stays";
  EXPECT_EQ(curl({"http://127.0.0.1:" + second_port + "/api/health"}).out.substr(0, 10), "{\"auth\":fa");
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(10s), 0) << second.Stderr();
  EXPECT_FALSE(std::filesystem::exists(port_file));
  EXPECT_TRUE(std::filesystem::is_empty(shared)) << "no temporary file left";
  EXPECT_EQ(readFile(victim), "precious");
}

TEST(Serve, PortFileWhereOthersCouldReplaceItIsRefused) {
  // Named by the flag or by SPEAKER_PORT_FILE alike: a directory others may
  // write in without the sticky bit is refused before anything is written,
  // and the command ends with the error.
  testing_support::TempDir tmp;
  const std::string open = tmp.path() + "/open";
  std::filesystem::create_directories(open);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string me = std::to_string(::geteuid());
  const std::string want = "tindrel: " + open + ": directory open to other users: owned by uid " + me +
                           " with mode 0777; it must belong to uid " + me +
                           " or root, and not be writable by group or others unless it is sticky like /tmp\n";
  Env by_env = assets();
  by_env["SPEAKER_PORT_FILE"] = open + "/port";
  const Outcome kOutcomes[] = {
      RunTindrel({"serve", "--local", "--port-file", open + "/port"}, assets()),
      RunTindrel({"serve", "--local"}, by_env),
  };
  for (const Outcome& o : kOutcomes) {
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, want);
    EXPECT_TRUE(std::filesystem::is_empty(open));
  }
}

TEST(Serve, AddressInUse) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Env env = assets();
  env["SPEAKER_API_KEYS"] = "k";
  const Outcome o = RunTindrel({"serve", "--listen", addr}, env);
  ::close(fd);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "tindrel: listen tcp " + addr + ": Address already in use\n");
}

}  // namespace
