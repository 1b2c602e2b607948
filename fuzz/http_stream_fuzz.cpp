// Fuzzes the HTTP connection code with whole request byte streams: heads,
// bodies (declared, chunked, cut off), pipelined requests, sent over a real
// loopback connection to a server running in this process (a fake engine
// behind the routes).
//
// The first input byte chooses how the rest is cut into writes (so that
// heads and chunk lines also arrive split); then the client closes its
// sending side. The server must answer with a sequence of well-formed
// responses and close within a few seconds, and must never die: an
// exception that escaped a connection would abort the process here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "api/http_handler.h"
#include "api/server.h"
#include "http/listener.h"
#include "speaker/engine.h"

namespace {

class FakeEmbedder : public speaker::Embedder {
 public:
  int64_t Dim() const override { return 2; }
  base::Result<std::vector<float>> Embed(int64_t, std::span<const float>) override {
    return std::vector<float>{1, 0};
  }
};

struct Live {
  Live() {
    engine.Model = "m";
    engine.E = &fake;
    server.Engine = &engine;
    server.Version = "0.1.0";
    server.Keys = {"k"};  // both sides of authentication are reachable
    auto r = http::HttpServer::Listen("127.0.0.1:0", api::NewHttpHandler(server));
    if (!r.ok()) __builtin_trap();
    http = std::move(*r);
    port = http->Port();
    std::thread([this] { (void)http->Serve(); }).detach();
  }
  FakeEmbedder fake;
  speaker::Engine engine;
  api::Server server;
  std::unique_ptr<http::HttpServer> http;
  uint16_t port = 0;
};

// True when `out` is a sequence of complete responses, the last of which
// may be a raw error without Content-Length (the server then closed).
bool wellFormed(std::string_view out) {
  while (!out.empty()) {
    if (!out.starts_with("HTTP/1.1 ") && !out.starts_with("HTTP/1.0 ")) return false;
    const size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos || out.size() < 12) return false;
    const int status = (out[9] - '0') * 100 + (out[10] - '0') * 10 + (out[11] - '0');
    if (status < 100 || status > 599) return false;
    const std::string_view head = out.substr(0, end + 2);
    out.remove_prefix(end + 4);
    const size_t cl = head.find("\r\nContent-Length: ");
    if (cl == std::string_view::npos) {
      // 100 Continue, a raw error that ends the stream, or a HEAD answer
      // that had no body to leave out (a redirect): nothing follows it
      // but the next answer.
      if (status == 100) continue;
      if (head.find("\r\nConnection: close\r\n") != std::string_view::npos) return true;
      if (out.empty() || out.starts_with("HTTP/1.")) continue;
      return false;
    }
    const size_t len = std::strtoull(head.data() + cl + 18, nullptr, 10);
    // A HEAD answer carries the length of a body it does not send; no
    // body the server writes starts like a status line.
    if (out.empty() || out.starts_with("HTTP/1.")) continue;
    if (out.size() < len) return false;
    out.remove_prefix(len);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Live* live = new Live();
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] * 7;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(live->port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) __builtin_trap();
  std::string out;
  const auto drain = [&](int timeout_ms) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return false;
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
      out.append(buf, static_cast<size_t>(n));
      timeout_ms = 0;
      if (out.size() > (size_t{64} << 20)) return true;
    }
  };
  bool closed = false;
  while (!input.empty() && !closed) {
    const size_t n = std::min(piece, input.size());
    if (::send(fd, input.data(), n, MSG_NOSIGNAL) <= 0) break;
    input.remove_prefix(n);
    closed = drain(0);
  }
  ::shutdown(fd, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!closed && std::chrono::steady_clock::now() < until) closed = drain(100);
  ::close(fd);
  if (!closed) __builtin_trap();  // the server hung on a finished stream
  if (!wellFormed(out)) __builtin_trap();
  return 0;
}
