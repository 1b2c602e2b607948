// The HTTP transport over real loopback sockets: response bytes,
// keep-alive, HEAD, limits, 100-continue, concurrency and graceful
// shutdown. The engine is a fake whose speed the test controls.
#include "http/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/http_handler.h"

namespace api {
namespace {

using http::HttpServer;
using http::ListenOptions;
using http::Stage;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Answers (1, 0) after holding the caller for `delay`, or until released.
class SlowEmbedder : public speaker::Embedder {
 public:
  // A dimension of 2 matches the two-element vector Embed returns, and it is the "dim":2 that the
  // exact-bytes health test expects in its body.
  int64_t Dim() const override { return 2; }
  // Both arguments are ignored. When out_of_memory is set, the throw happens before running is
  // touched, so a faulting call is never counted and never wakes WaitRunning.
  base::Result<std::vector<float>> Embed(int64_t, std::span<const float>) override {
    if (out_of_memory) throw std::bad_alloc();
    {
      // Taking mu before the increment makes running and released consistent with WaitRunning and
      // Release, which both wait or notify on the same cv.
      std::unique_lock<std::mutex> lock(mu);
      ++running;
      // The notify comes before this call starts its own wait, so a test blocked in WaitRunning
      // learns that a model run has begun.
      cv.notify_all();
      // With delay 0, wait_for checks released and returns at once. With 60s it holds the caller
      // until Release, and the destructor of Live calls Release, so a test never waits the full
      // minute.
      cv.wait_for(lock, delay, [&] { return released; });
    }
    return std::vector<float>{1, 0};
  }
  // Blocks with no timeout until some Embed has begun. Tests call it so that a request is known to
  // occupy the model before they probe or shut down. It would hang if no run ever started.
  void WaitRunning() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return running > 0; });
  }
  // released is never reset, so once called, every current run and every later run returns at
  // once.
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  // Read only inside Embed's wait, after the request has reached the model. Tests set it before
  // sending, with 60s standing for "until Release".
  std::chrono::milliseconds delay{0};
  // Atomic because a test sets it on its own thread while Embed may be reading it on another.
  std::atomic<bool> out_of_memory{false};  // Embed throws std::bad_alloc
  std::mutex mu;
  std::condition_variable cv;
  // Counts every Embed call that got past the out_of_memory check. It only grows.
  int running = 0;
  bool released = false;
};

// Holds one real server per test on a free loopback port. The fake model, engine, logger and
// handler live here, and Serve runs on its own thread. Members are declared so that fake, engine
// and log are built before the server that points at them, and outlive it on destruction.
class Live {
 public:
  // options is moved into Listen. The default is whatever a value-initialised ListenOptions holds.
  explicit Live(ListenOptions options = {}) {
    engine.Model = "m";
    // The model is reached through engine.E. Tests that need a different model swap this pointer
    // after construction.
    engine.E = &fake;
    server.Engine = &engine;
    server.Version = "0.1.0";
    server.Log = &log;
    // Port 0 lets the kernel pick a free port, so parallel tests do not collide. port() reads back
    // the one chosen.
    auto r = HttpServer::Listen("127.0.0.1:0", NewHttpHandler(server), std::move(options));
    // Throwing turns a failed bind into a test failure reported by gtest, instead of a test that
    // talks to nothing.
    if (!r.ok()) throw std::runtime_error(r.error().text());
    http = std::move(*r);
    // Serve blocks until shutdown, so it gets its own thread. Its returned error is kept for the
    // destructor, or for the tests that check it.
    serving = std::async(std::launch::async, [this] { return http->Serve(); });
  }
  // Release comes first so a run held on delay returns and Shutdown need not wait on it. get()
  // then waits for Serve to return. Tests that already called get() put a deferred future in its
  // place, since a consumed future cannot be read again.
  ~Live() {
    fake.Release();
    http->Shutdown(5s);
    (void)serving.get();
  }
  uint16_t port() const { return http->Port(); }

  SlowEmbedder fake;
  speaker::Engine engine;
  std::mutex log_mu;
  std::vector<std::string> lines;
  // The logger may be called from server threads, so each line is copied into lines under log_mu.
  base::Logger log{[this](std::string_view l) {
    std::lock_guard<std::mutex> lock(log_mu);
    lines.emplace_back(l);
  }};
  // Returns a copy taken under the lock, so callers can inspect records while the server goes on
  // logging.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(log_mu);
    return lines;
  }
  Server server;
  std::unique_ptr<HttpServer> http;
  std::future<base::Error> serving;
};

// Opens a blocking TCP connection to the loopback port. It returns -1 if the connection is
// refused, which is how the shutdown test shows the listener is gone.
int dial(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, so the loop resends the rest. MSG_NOSIGNAL turns a write to
// a closed peer into an error, not a SIGPIPE that ends the test process. On any error it returns
// silently, which tests rely on when the server answers and closes mid-upload.
void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until `done(text)` holds, the peer closes, or `timeout` passes.
// Sets *closed when the peer closed.
std::string readUntil(int fd, const std::function<bool(const std::string&)>& done,
                      std::chrono::milliseconds timeout = 5s, bool* closed = nullptr) {
  // The deadline is fixed once, so many short reads cannot stretch the total wait beyond timeout.
  std::string out;
  const auto until = std::chrono::steady_clock::now() + timeout;
  if (closed) *closed = false;
  // done is checked before every read, even on the empty string. A predicate that is always false
  // means "read until the peer closes or time runs out".
  while (!done(out)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // poll returns 0 on timeout and a negative value on error. Either ends the read without
    // marking the connection closed.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 is an orderly close and a negative value an error such as a reset. Both count as the peer
    // closing.
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// True once `text` holds `count` complete responses (Content-Length bodies).
bool responses(const std::string& text, int count, bool head = false) {
  size_t pos = 0;
  for (int i = 0; i < count; ++i) {
    const size_t end = text.find("\r\n\r\n", pos);
    if (end == std::string::npos) return false;
    const std::string head_block = text.substr(pos, end - pos);
    if (head_block.starts_with("HTTP/1.1 100 ")) {
      pos = end + 4;
      --i;
      continue;
    }
    const size_t cl = head_block.find("Content-Length: ");
    // 16 is the length of "Content-Length: ". For example, "Content-Length: 67" makes the next
    // response start 67 bytes after the blank line.
    const size_t len = cl == std::string::npos ? 0 : std::stoul(head_block.substr(cl + 16));
    pos = end + 4 + (head ? 0 : len);
    // A head that has arrived without all of its body still leaves the response incomplete.
    if (text.size() < pos) return false;
  }
  return true;
}

// The Date header varies; replace its value.
std::string noDate(std::string s) {
  // Each Date line is replaced whole, CRLF included, so byte-exact comparisons do not depend on
  // the clock.
  return std::regex_replace(s, std::regex("Date: [^\r]*\r\n"), "Date: *\r\n");
}

// Three requests are pipelined in one write, and the answers must come back in order on one
// connection. The HEAD answer carries the GET's Content-Length of 67 but no body: the JSON is 66
// bytes plus its newline.
TEST(Listener, KeepAliveHeadAndExactBytes) {
  Live live;
  const int fd = dial(live.port());
  ASSERT_GE(fd, 0);
  sendAll(fd, "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"
              "HEAD /api/health HTTP/1.1\r\nHost: x\r\n\r\n"
              "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n");
  // The 404 body is the last thing sent, so seeing it together with a second status line means all
  // three answers have arrived.
  const std::string got = readUntil(fd, [](const std::string& t) {
    const size_t second = t.find("HTTP/1.1", 1);
    return second != std::string::npos && responses(t, 1) && t.find("404 page not found\n") != std::string::npos;
  });
  EXPECT_EQ(noDate(got),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: *\r\nContent-Length: 67\r\n\r\n"
            R"({"auth":false,"dim":2,"model":"m","status":"ok","version":"0.1.0"})" "\n"
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: *\r\nContent-Length: 67\r\n\r\n"
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 19\r\n\r\n404 page not found\n");
  ::close(fd);
}

// Each bad request goes on its own connection, because every one of them must end its connection.
TEST(Listener, MalformedRequestsGetRawErrorsAndClose) {
  Live live;
  struct Case {
    const char* name;
    std::string request;
    std::string want;
  };
  // The value alone is 1 MiB + 4096 bytes, so with the request line and Host the head is past that
  // size.
  const std::string huge_header = "GET /api/health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 4096, 'a') + "\r\n\r\n";
  const Case kCases[] = {
      {"header block over 1 MiB + 4096", huge_header,
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n431 Request Header Fields Too Large"},
      {"garbage", "HELLO\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request"},
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int fd = dial(live.port());
    ASSERT_GE(fd, 0);
    // Sending runs on its own thread so the reader can take the 431 while the megabyte upload is
    // still being pushed. The server may stop reading at any point.
    std::thread sender([&] { sendAll(fd, c.request); });
    bool closed = false;
    // The answers carry no Content-Length, so the read goes on until the server closes, which also
    // checks that it does close.
    const std::string got = readUntil(fd, [](const std::string&) { return false; }, 5s, &closed);
    sender.join();
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(closed);
    ::close(fd);
  }
  // The server is still there.
  const int fd = dial(live.port());
  sendAll(fd, "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
  // A fresh connection, answered normally, shows the malformed ones left the listener serving.
  EXPECT_THAT(readUntil(fd, [](const std::string& t) { return responses(t, 1); }), StartsWith("HTTP/1.1 200 OK"));
  ::close(fd);
}

// Over the limit the body is refused; at the limit it is read, and each of the two outcomes leaves
// its own log record.
TEST(Listener, BodiesAtAndOverTheLimit) {
  Live live;
  // A chunked body one byte over the limit: 413, then the connection closes.
  {
    const int fd = dial(live.port());
    std::thread sender([&] {
      sendAll(fd, "POST /v1/embed HTTP/1.1\r\nHost: x\r\nContent-Type: audio/pcm\r\nTransfer-Encoding: chunked\r\n\r\n");
      const std::string chunk(1 << 20, 'a');
      char size_line[32];
      // %zx prints the chunk size in hex, "100000" for 1 MiB, as chunked framing requires.
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
      // 64 chunks of 1 MiB are exactly 67108864 bytes. The one-byte chunk after them makes the
      // body one byte over the limit that the 413 message states.
      for (int i = 0; i < 64; ++i) sendAll(fd, std::string(size_line) + chunk + "\r\n");
      sendAll(fd, "1\r\nb\r\n0\r\n\r\n");
    });
    bool closed = false;
    // responses() finds no Content-Length here and treats the 413's body as empty, so the read
    // ends on the head or on the close. Up to 30s are allowed for the 64 MiB upload.
    const std::string got = readUntil(fd, [](const std::string& t) { return responses(t, 1); }, 30s, &closed);
    sender.join();
    EXPECT_THAT(got, StartsWith("HTTP/1.1 413 Request Entity Too Large\r\n"));
    EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(got, HasSubstr(R"({"error":{"code":"too_large","message":"body over 67108864 bytes"}})"));
    ::close(fd);
  }
  // Exactly at the limit is read: a score body padded with spaces, sent
  // after a 100 Continue.
  {
    const int fd = dial(live.port());
    std::string body = R"({"a":[1,0],"b":[1,0]})";
    // Trailing spaces are JSON white space, so the padded body still decodes as the small score
    // request while being exactly at the limit.
    body.resize(67108864, ' ');
    std::thread sender([&] {
      sendAll(fd, "POST /v1/score HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 67108864\r\n\r\n");
      // The sender waits for the interim 100 Continue before sending the body. Reading it here
      // also removes it from the socket, so the main reader sees only the final answer.
      const std::string cont = readUntil(fd, [](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; });
      EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
      sendAll(fd, body);
    });
    // The join comes before the read: the whole 64 MiB must be sent before any answer is due.
    sender.join();
    const std::string got = readUntil(fd, [](const std::string& t) { return responses(t, 1); }, 30s);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(got, HasSubstr("\r\n\r\n{\"cosine\":1}\n"));
    ::close(fd);
  }
  // Exactly one record per request, in the order they finished.
  ASSERT_EQ(live.lines.size(), 2u);
  EXPECT_THAT(live.lines[0], HasSubstr("status=413 ms="));
  // The refused chunked body was never fully read, and its record shows bytes_in=-1, unlike the
  // whole count in the next record.
  EXPECT_THAT(live.lines[0], HasSubstr("bytes_in=-1"));
  EXPECT_THAT(live.lines[1], HasSubstr("bytes_in=67108864"));
}

TEST(Listener, UnreadBodyIsDiscardedOrTheConnectionCloses) {
  Live live;
  // The key is set after Live has started but before any request is sent. The requests carry no
  // Authorization, so each is refused with 401.
  live.server.Keys = {"k"};  // routes refuse without reading the body
  const int fd = dial(live.port());
  // The 5-byte body is refused unread. It must still be skipped, or "hello" would be parsed as the
  // start of the pipelined GET and the 200 would never come.
  sendAll(fd, "POST /v1/score HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
              "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  std::string got = readUntil(fd, [](const std::string& t) { return responses(t, 2); }, 5s, &closed);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
  EXPECT_THAT(got, HasSubstr("Www-Authenticate: Bearer realm=\"tindrel\"\r\n"));
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 200 OK"));
  ::close(fd);

  // A large unread body is not waited for: the answer comes, then the close.
  const int fd2 = dial(live.port());
  // Ten million bytes are declared and none are sent. The server answers, marks the answer as the
  // last, and closes rather than wait for the body.
  sendAll(fd2, "POST /v1/embed HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n");
  got = readUntil(fd2, [](const std::string&) { return false; }, 5s, &closed);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 401 Unauthorized\r\n"));
  EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(closed);
  ::close(fd2);
}

// 4 clients each send 150 requests in sequence, 600 in all. Each client waits for one answer
// before its next send.
TEST(Listener, ManyRequestsOnOneConnectionAndMany) {
  // Every request hops to a worker and back; hundreds in a row on one
  // keep-alive connection, and on several at once, must all be answered.
  Live live;
  // 96000 bytes of PCM per request. Each request is a full round trip to the model and back.
  const std::string req = "POST /v1/embed HTTP/1.1\r\nHost: x\r\nContent-Type: audio/pcm\r\nContent-Length: 96000\r\n\r\n" +
                          std::string(96000, '\x03');
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      const int fd = dial(live.port());
      for (int i = 0; i < 150; ++i) {
        sendAll(fd, req);
        const std::string got = readUntil(fd, [](const std::string& t) { return responses(t, 1); });
        // A client stops at its first non-200, so answered counts only the requests answered in
        // full.
        if (!got.starts_with("HTTP/1.1 200 OK\r\n")) break;
        ++answered;
      }
      ::close(fd);
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(answered, 600);
}

TEST(Listener, HealthIsNotHeldUpByAnEmbedding) {
  Live live;
  // The slow embed holds the model for the whole probe phase; Release below ends it.
  live.fake.delay = 60s;  // until released
  const int slow = dial(live.port());
  const std::string pcm(32000, '\x01');
  sendAll(slow, "POST /v1/embed HTTP/1.1\r\nHost: x\r\nContent-Type: audio/pcm\r\nContent-Length: 32000\r\n\r\n" + pcm);
  // Probing only after the model run has begun shows that health and score do not queue behind it.
  live.fake.WaitRunning();
  for (const char* req : {"GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n",
                          "POST /v1/score HTTP/1.1\r\nHost: x\r\nContent-Length: 21\r\n\r\n{\"a\":[1,0],\"b\":[1,0]}"}) {
    SCOPED_TRACE(req);
    const int fd = dial(live.port());
    sendAll(fd, req);
    // 3s is far below the 60s hold, so a probe that waited on the embed would fail here.
    EXPECT_THAT(readUntil(fd, [](const std::string& t) { return responses(t, 1); }, 3s), StartsWith("HTTP/1.1 200 OK"));
    ::close(fd);
  }
  live.fake.Release();
  // After Release the held request completes with the fake's vector.
  EXPECT_THAT(readUntil(slow, [](const std::string& t) { return responses(t, 1); }), HasSubstr("\"embedding\":[1,0]"));
  ::close(slow);
}

TEST(Listener, ShutdownLetsRequestsInFlightFinish) {
  // Held through a pointer, like the other shutdown tests, so that serving can be replaced before
  // destruction.
  auto live = std::make_unique<Live>();
  // 1.5s is long enough that the embed is still running when Shutdown starts, and short enough to
  // finish within Shutdown's 5s and the 4s bound below.
  live->fake.delay = 1500ms;
  const int idle = dial(live->port());
  sendAll(idle, "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
  // The idle connection is first served once, so it is a keep-alive connection waiting for its
  // next request.
  readUntil(idle, [](const std::string& t) { return responses(t, 1); });
  const int busy = dial(live->port());
  sendAll(busy, "POST /v1/embed HTTP/1.1\r\nHost: x\r\nContent-Type: audio/pcm\r\nContent-Length: 16000\r\n\r\n" +
                    std::string(16000, '\x02'));
  live->fake.WaitRunning();

  const auto start = std::chrono::steady_clock::now();
  // Shutdown blocks until the in-flight work is done, so it runs on its own thread while the test
  // reads both connections.
  std::thread stopper([&] { live->http->Shutdown(5s); });
  // The idle connection is closed at once; the busy one gets its answer,
  // marked as the last.
  bool closed = false;
  readUntil(idle, [](const std::string&) { return false; }, 3s, &closed);
  EXPECT_TRUE(closed);
  // The busy answer must arrive after Shutdown began, and be followed by the close.
  const std::string got = readUntil(busy, [](const std::string&) { return false; }, 5s, &closed);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(closed);
  stopper.join();
  EXPECT_TRUE(live->serving.get().ok());
  // The elapsed time is bounded by the 1.5s run, not by the 5s deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // No new connection is accepted.
  EXPECT_LT(dial(live->port()), 0);
  ::close(idle);
  ::close(busy);
  // serving was consumed above. A deferred future with a default Error gives the destructor
  // something to wait on.
  live->serving = std::async(std::launch::deferred, [] { return base::Error(); });
}

TEST(Listener, ShutdownStopsWaitingAtTheDeadline) {
  // A 60s hold far outlasts the 300ms deadline, so the run is still going when the deadline
  // passes.
  auto live = std::make_unique<Live>();
  live->fake.delay = 60s;
  const int busy = dial(live->port());
  sendAll(busy, "POST /v1/embed HTTP/1.1\r\nHost: x\r\nContent-Type: audio/pcm\r\nContent-Length: 16000\r\n\r\n" +
                    std::string(16000, '\x02'));
  live->fake.WaitRunning();
  const auto start = std::chrono::steady_clock::now();
  live->http->Shutdown(300ms);
  EXPECT_TRUE(live->serving.get().ok());
  const auto took = std::chrono::steady_clock::now() - start;
  // Shutdown waits at least the full deadline before it gives up on the busy request, and no more
  // than a few seconds.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  live->serving = std::async(std::launch::deferred, [] { return base::Error(); });
  live.reset();  // releases the model run, then joins the workers
  ::close(busy);
}

// A model that, like the native one, stops a run once the request is
// cancelled; otherwise each run waits for the test's permit.
class CancelAwareEmbedder : public speaker::Embedder {
 public:
  int64_t Dim() const override { return 2; }
  // Calls with no context can never be cancelled. They end only by a permit.
  base::Result<std::vector<float>> Embed(int64_t rate, std::span<const float> s) override {
    return EmbedUntil(rate, s, nullptr);
  }
  // Each call counts a run, then polls every 1ms. A banked permit lets it return (1, 0), while a
  // done context makes it count a cancellation and return an error wrapping ErrCanceled. Polling
  // is needed because nothing notifies cv when the context is cancelled.
  base::Result<std::vector<float>> EmbedUntil(int64_t, std::span<const float>, const base::Context* cancel) override {
    std::unique_lock<std::mutex> lock(mu);
    ++runs;
    cv.notify_all();
    while (permits == 0) {
      if (cancel != nullptr && cancel->Done()) {
        ++cancelled;
        cv.notify_all();
        return base::Error::Context("fake run", base::ErrCanceled());
      }
      // wait_for releases mu while waiting, so Permit, WaitRuns and WaitCancelled can take it.
      cv.wait_for(lock, 1ms);
    }
    --permits;
    return std::vector<float>{1, 0};
  }
  // Returns false after 20s rather than hang, so a failed ASSERT reports the problem.
  bool WaitRuns(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 20s, [&] { return runs >= n; });
  }
  bool WaitCancelled() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 20s, [&] { return cancelled > 0; });
  }
  // Permits bank up: one given before a run starts lets that run finish at once.
  void Permit() {
    std::lock_guard<std::mutex> lock(mu);
    ++permits;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  int permits = 0;
  int cancelled = 0;
};

// A client that goes away while its request is worked on cancels it: the
// run in progress stops, no other starts, and the request's record says it
// was abandoned.
TEST(Listener, AClientThatGoesAwayCancelsItsWork) {
  // Live is built first and the model swapped in afterwards, so the handler's engine reaches this
  // model.
  Live live;
  CancelAwareEmbedder model;
  live.engine.E = &model;
  const int fd = dial(live.port());
  // 30 × 32000 = 960000 bytes, matching the bytes_in the record must report.
  const std::string body(30 * 32000, '\x10');  // 30 s: 60 windows of 0.5 s
  sendAll(fd, "POST /v1/embed?window=0.5 HTTP/1.1\r\nHost: x\r\nContent-Type: audio/pcm\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
  // The first window is running. One permit lets it finish and a second start, which then blocks
  // with no permit, so the close below lands mid-run.
  ASSERT_TRUE(model.WaitRuns(1));
  model.Permit();
  ASSERT_TRUE(model.WaitRuns(2));
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  // The record comes once the route has given up.
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::vector<std::string> lines;
  while (std::chrono::steady_clock::now() < until) {
    lines = live.Lines();
    if (!lines.empty()) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(" path=/v1/embed status=503 "));
  EXPECT_THAT(lines[0], ::testing::EndsWith(" bytes_in=960000 abandoned=true\n"));
  // runs is read under mu, since server threads write it.
  std::lock_guard<std::mutex> lock(model.mu);
  // Still 2: after the close cancelled the second run, no third window started.
  EXPECT_EQ(model.runs, 2);
}

// Work still going when a shutdown's deadline passes is cancelled, so the
// workers, which the server's end waits for, end with it.
TEST(Listener, ShutdownCancelsWorkAtTheDeadline) {
  // Shutdown must end a run that no permit will ever finish.
  auto live = std::make_unique<Live>();
  CancelAwareEmbedder model;
  // The fake's Release in the destructor does nothing for this model, so only cancellation can end
  // the blocked run.
  live->engine.E = &model;
  const int fd = dial(live->port());
  sendAll(fd, "POST /v1/embed HTTP/1.1\r\nHost: x\r\nContent-Type: audio/pcm\r\nContent-Length: 16000\r\n\r\n" +
                  std::string(16000, '\x02'));
  ASSERT_TRUE(model.WaitRuns(1));
  // After the 300ms deadline the remaining work is cancelled, and Serve returns.
  live->http->Shutdown(300ms);
  EXPECT_TRUE(live->serving.get().ok());
  // Confirms that the run saw its context done and stopped.
  EXPECT_TRUE(model.WaitCancelled());
  live->serving = std::async(std::launch::deferred, [] { return base::Error(); });
  live.reset();  // joins the workers: the run has ended without a permit
  ::close(fd);
}

// A client that stays gets its answer, and its record no mark.
TEST(Listener, AClientThatStaysIsNotAbandoned) {
  Live live;
  CancelAwareEmbedder model;
  live.engine.E = &model;
  // Four permits are banked ahead, one for each of the 4 windows, so no run ever blocks.
  for (int i = 0; i < 4; ++i) model.Permit();
  const int fd = dial(live.port());
  // 2 × 32000 = 64000 bytes, the bytes_in expected in the record.
  const std::string body(2 * 32000, '\x10');  // 4 windows
  sendAll(fd, "POST /v1/embed?window=0.5 HTTP/1.1\r\nHost: x\r\nContent-Type: audio/pcm\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::string got = readUntil(fd, [](const std::string& t) { return responses(t, 1); });
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  ::close(fd);
  // Read right after the answer with no wait, and the one record must already be there.
  const std::vector<std::string> lines = live.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The record ends at bytes_in, with no abandoned mark after it.
  EXPECT_THAT(lines[0], ::testing::EndsWith(" bytes_in=64000\n"));
}

TEST(Listener, SlowHeadersAreCutAfterTenSecondsQuietKeepAlivesAreNot) {
  Live live;
  const std::string probe = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";
  // One full answer, counted by responses(); used for both the first and the final probe.
  const auto answered = [](const std::string& t) { return responses(t, 1); };
  // Quiet keep-alive connections, each answered once, then left alone.
  std::vector<int> idle;
  // Each of the 200 is served once and then left idle on a kept-alive connection.
  for (int i = 0; i < 200; ++i) {
    idle.push_back(dial(live.port()));
    sendAll(idle.back(), probe);
    ASSERT_TRUE(answered(readUntil(idle.back(), answered)));
  }
  // Header blocks that trickle in a byte a second and never end, while
  // the quiet ones wait.
  std::vector<int> slow;
  for (int i = 0; i < 50; ++i) {
    slow.push_back(dial(live.port()));
    // The head is left open after "X-Slow: ", so no blank line ever ends it.
    sendAll(slow.back(), "GET /api/health HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  }
  const auto start = std::chrono::steady_clock::now();
  size_t open = slow.size();
  // 15s gives room past the cut-off, which the check below puts at no earlier than 9s.
  while (open > 0 && std::chrono::steady_clock::now() - start < 15s) {
    std::this_thread::sleep_for(1s);
    for (int& fd : slow) {
      if (fd < 0) continue;
      char c;
      // A send to a closed peer can still succeed once, so the non-blocking recv returning 0 is
      // what catches the close. recv gives -1 while the connection is merely quiet.
      if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1 || ::recv(fd, &c, 1, MSG_DONTWAIT) == 0) {
        ::close(fd);
        fd = -1;
        --open;
      }
    }
  }
  EXPECT_EQ(open, 0u);  // each was cut
  // A cut-off before 9s would mean a trickle of bytes does not keep the head alive for its full
  // time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
  // The quiet ones had no clock running: every one still answers.
  int alive = 0;
  for (int fd : idle) {
    sendAll(fd, probe);
    // A probe counts only if it is fully answered within 2s.
    alive += answered(readUntil(fd, answered, 2s)) ? 1 : 0;
    ::close(fd);
  }
  EXPECT_EQ(alive, 200);
}

// Sends one request on a new connection and reads until `count` answers
// have come, or with `closed` until the server closes the connection.
std::string roundTrip(uint16_t port, const std::string& request, int count = 1, bool* closed = nullptr) {
  // Each call uses a new connection. Sending runs on its own thread so a large request cannot
  // stall against a server that answers and closes before reading it all.
  const int fd = dial(port);
  std::thread sender([&] { sendAll(fd, request); });
  const std::string got = readUntil(
      fd, [&](const std::string& t) { return closed == nullptr && responses(t, count); }, 10s, closed);
  sender.join();
  ::close(fd);
  return got;
}

// Frames body as one chunk with a hex size, then the last chunk, any trailers and the final blank
// line. A 21-byte score gives "15\r\n{...}\r\n0\r\n\r\n". Each trailer must end with its own CRLF.
std::string chunked(std::string_view body, std::string_view trailers = "") {
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
  return std::string(size_line) + std::string(body) + "\r\n0\r\n" + std::string(trailers) + "\r\n";
}

TEST(Listener, AFaultAtAnyStageEndsThatRequestAloneWithAnAnswer) {
  struct Case {
    const char* name;
    Stage stage;
    std::function<void()> raise;
  };
  // Both std::exception types and a thrown int are raised at each stage: head, body, handler and
  // write.
  const Case kCases[] = {
      {"head, runtime_error", Stage::kHead, [] { throw std::runtime_error("injected"); }},
      {"head, bad_alloc", Stage::kHead, [] { throw std::bad_alloc(); }},
      {"body, length_error", Stage::kBody, [] { throw std::length_error("injected"); }},
      {"body, bad_alloc", Stage::kBody, [] { throw std::bad_alloc(); }},
      {"handler, runtime_error", Stage::kHandler, [] { throw std::runtime_error("injected"); }},
      {"handler, bad_alloc", Stage::kHandler, [] { throw std::bad_alloc(); }},
      {"handler, not an exception class", Stage::kHandler, [] { throw 7; }},
      {"write, runtime_error", Stage::kWrite, [] { throw std::runtime_error("injected"); }},
      {"write, bad_alloc", Stage::kWrite, [] { throw std::bad_alloc(); }},
  };
  const std::string kInternal = R"({"error":{"code":"internal","message":"internal error"}})" "\n";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // exchange(false) fires the fault only once after each arming, so the first call at the chosen
    // stage throws and any later call passes.
    std::atomic<bool> armed{true};
    ListenOptions options;
    options.fault = [&](Stage s) {
      if (s == c.stage && armed.exchange(false)) c.raise();
    };
    // A new server for each case, so each case's records are counted alone.
    Live live(std::move(options));
    // Score runs inline on the I/O thread, embed on a worker: both paths.
    for (const std::string& request :
         {std::string("POST /v1/score HTTP/1.1\r\nHost: x\r\nContent-Length: 21\r\n\r\n{\"a\":[1,0],\"b\":[1,0]}"),
          "POST /v1/embed HTTP/1.1\r\nHost: x\r\nContent-Type: audio/pcm\r\nContent-Length: 16000\r\n\r\n" +
              std::string(16000, '\x02')}) {
      // Re-armed so that each of the two requests meets the fault once.
      armed = true;
      bool closed = false;
      const std::string got = roundTrip(live.port(), request, 1, &closed);
      EXPECT_THAT(got, StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
      EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
      EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\n" + kInternal));
      EXPECT_TRUE(closed);
    }
    // The server goes on; each fault was logged once, as its request.
    EXPECT_THAT(roundTrip(live.port(), "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"), StartsWith("HTTP/1.1 200 OK"));
    const std::vector<std::string> lines = live.Lines();
    // Two records: the 500s, one per request. The health probe leaves none.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("path=/v1/score status=500"));
    EXPECT_THAT(lines[1], HasSubstr("path=/v1/embed status=500"));
    for (const std::string& l : lines) EXPECT_THAT(l, HasSubstr(" error="));
  }
}

TEST(Listener, AnAllocationFailureInsideARouteTakesTheOneFaultPath) {
  // The route itself runs out of memory (not the test seam around it): the
  // same answer, close and log record as any other fault.
  Live live;
  // The throw comes from the fake model's Embed, not from the fault hook, and it must take the
  // same 500 path.
  live.fake.out_of_memory = true;
  bool closed = false;
  const std::string got = roundTrip(
      live.port(),
      "POST /v1/embed HTTP/1.1\r\nHost: x\r\nContent-Type: audio/pcm\r\nContent-Length: 16000\r\n\r\n" +
          std::string(16000, '\x02'),
      1, &closed);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\n" R"({"error":{"code":"internal","message":"internal error"}})" "\n"));
  EXPECT_TRUE(closed);
  // Read right after the close, with no wait, and exactly one record must be there.
  const std::vector<std::string> lines = live.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("path=/v1/embed status=500"));
  EXPECT_THAT(lines[0], HasSubstr(" error="));
}

TEST(Listener, WhereTheGrammarAllowsEitherTheStandardServerDecides) {
  Live live;
  const std::string score = R"({"a":[1,0],"b":[1,0]})";
  struct Case {
    const char* name;
    std::string request;
    std::string want;  // the answer's first bytes
    bool closes;
    // An empty has or has_not skips that check.
    std::string has = "";      // a line the answer's head holds
    std::string has_not = "";  // text the answer's head lacks
  };
  const std::string k400 = "HTTP/1.1 400 Bad Request\r\n";
  const std::string k404 = "HTTP/1.1 404 Not Found\r\n";
  const std::string k505 = "HTTP/1.1 505 HTTP Version Not Supported\r\n";
  // Each case pins one choice the server makes where the HTTP grammar allows more than one answer.
  // For example, HTTP/1.2 is answered as 1.1, while 2.0 and 0.9 get 505.
  const Case kCases[] = {
      {"an escaped slash is no separator", "GET /api%2Fhealth HTTP/1.1\r\nHost: x\r\n\r\n", k404, false},
      {"nor is it cleaned", "POST /v1/%2fscore HTTP/1.1\r\nHost: x\r\nContent-Length: 21\r\n\r\n" + score, k404,
       false},
      {"an escaped dot is no segment", "GET /api/%2E/health HTTP/1.1\r\nHost: x\r\n\r\n", k404, false},
      {"an escaped letter is a letter", "GET /api/%68ealth HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       false},
      {"a dot segment is cleaned", "GET /api/./health HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\n", false, "Location: /api/health\r\n"},
      {"HEAD redirect, no length", "HEAD //api/health HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\n", false, "Location: /api/health\r\n", "Content-Length"},
      {"no Host on HTTP/1.1", "GET /api/health HTTP/1.1\r\n\r\n", k400, true},
      {"two Host fields", "GET /api/health HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", k400, true},
      {"a malformed Host", "GET /api/health HTTP/1.1\r\nHost: a b\r\n\r\n", k400, true},
      {"no Host on HTTP/1.0", "GET /api/health HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n", true},
      {"a list as the length", "POST /v1/score HTTP/1.1\r\nHost: x\r\nContent-Length: 21, 21\r\n\r\n" + score, k400,
       true},
      {"bare LF line ends", "GET /api/health HTTP/1.1\nHost: x\n\n", k400, true},
      {"one bare LF", "GET /api/health HTTP/1.1\r\nHost: x\nX: y\r\n\r\n", k400, true},
      {"HTTP/2.0", "GET /api/health HTTP/2.0\r\nHost: x\r\n\r\n", k505, true},
      {"HTTP/0.9", "GET /api/health HTTP/0.9\r\nHost: x\r\n\r\n", k505, true},
      {"HTTP/1.2 is read as 1.1", "GET /api/health HTTP/1.2\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n", false},
      {"an unknown expectation", "POST /v1/score HTTP/1.1\r\nHost: x\r\nExpect: foo\r\nContent-Length: 21\r\n\r\n" + score,
       "HTTP/1.1 417 Expectation Failed\r\n", true, "Date: "},
      {"a folded field past 4 KiB",
       "GET /api/health HTTP/1.1\r\nHost: x\r\nX-Folded: a\r\n " + std::string(8000, 'b') + "\r\n\tc\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", false},
      {"CONNECT is routed", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", k404, false},
      {"CONNECT's authority with a path after it", "CONNECT example.com/v1/score HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n", false, "Allow: POST\r\n"},
      {"an absolute URL of any scheme", "GET foo://example.com/api/health HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", false},
      {"an opaque URL has no path", "GET urn:x HTTP/1.1\r\nHost: x\r\n\r\n", k404, false},
      {"an absolute URL's query", "GET HTTPS://example.com?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", k404, false},
      {"a method other than OPTIONS on *: closes", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", k400, true,
       "Connection: close\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    // When a case is not meant to close, closed is not passed. The read stops after the first
    // answer and closed stays false.
    const std::string got = roundTrip(live.port(), c.request, 1, c.closes ? &closed : nullptr);
    EXPECT_THAT(got, StartsWith(c.want));
    EXPECT_EQ(closed, c.closes);
    // +2 keeps the last header line's CRLF, so a "has" line can be matched with its own line end.
    // If no blank line arrived, npos + 2 wraps to 1 and head is only the first byte.
    const std::string head = got.substr(0, got.find("\r\n\r\n") + 2);
    if (!c.has.empty()) {
      EXPECT_THAT(head, HasSubstr(c.has));
    }
    if (!c.has_not.empty()) {
      EXPECT_THAT(head, ::testing::Not(HasSubstr(c.has_not)));
    }
  }
  // Every request but a health probe and OPTIONS * is logged, the odd ones
  // too.
  const std::vector<std::string> lines = live.Lines();
  // A CONNECT authority and an opaque URL log an empty path, quoted.
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("method=CONNECT path=\"\" status=404 ")));
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("method=CONNECT path=/v1/score status=405 ")));
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("method=GET path=\"\" status=404 ")));
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("method=GET path=* status=400 ")));

  // A chunked body sent whole to a route that does not exist is read
  // through, and the connection goes on.
  const std::string got = roundTrip(live.port(),
                                    "POST /nope HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                        chunked(score) + "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n",
                                    2);
  EXPECT_THAT(got, StartsWith(k404));
  EXPECT_THAT(got, HasSubstr("\r\n\r\n404 page not found\nHTTP/1.1 200 OK\r\n"));
}

TEST(Listener, AFoldedFieldIsJoinedAsGoJoinsIt) {
  // The line break and the white space around it become one space.
  Live live;
  // A request is served only if the folded Authorization joins to exactly "Bearer key1".
  live.server.Keys = {"key1"};
  const std::string score = R"({"a":[1,0],"b":[1,0]})";
  struct Case {
    const char* name;
    std::string fields;
    std::string want;
  };
  // The break and any spaces or tabs on either side become one space. So "Bearer \t\r\n\t  key1"
  // reads as "Bearer key1", and "ke\r\n y1" as "ke y1", which fails.
  const Case kCases[] = {
      {"a break and a space", "Authorization: Bearer\r\n key1\r\n", "HTTP/1.1 200 OK\r\n"},
      {"white space on both sides", "Authorization: Bearer \t\r\n\t  key1\r\n", "HTTP/1.1 200 OK\r\n"},
      {"two folds", "Authorization:\r\n Bearer\r\n key1\r\n", "HTTP/1.1 200 OK\r\n"},
      {"a fold inside the key", "Authorization: Bearer ke\r\n y1\r\n", "HTTP/1.1 401 Unauthorized\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(roundTrip(live.port(), "POST /v1/score HTTP/1.1\r\nHost: x\r\n" + c.fields +
                                           "Content-Length: 21\r\n\r\n" + score),
                StartsWith(c.want));
  }
}

TEST(Listener, FieldsBeyondWhatAContainerHoldsAreServedOrRefusedNeverFatal) {
  Live live;
  // 65534 and 200000 bytes: single fields beyond 16-bit sizes, all well inside the head limit.
  const std::string big(65534, 'a');
  const std::string huge(200000, 'b');
  const std::string score = R"({"a":[1,0],"b":[1,0]})";
  struct Case {
    const char* name;
    std::string request;
    const char* want;
  };
  // Trailers are held to the same 1 MiB + 4096 limit as the head, and refused with 431 when over
  // it.
  const Case kCases[] = {
      {"65534-byte value", "GET /api/health HTTP/1.1\r\nHost: x\r\nX: " + big + "\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"200000-byte value", "GET /api/health HTTP/1.1\r\nHost: x\r\nX: " + huge + "\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"65534-byte name", "GET /api/health HTTP/1.1\r\nHost: x\r\n" + big + ": 1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"65534-byte trailer value",
       "POST /v1/score HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(score, "X: " + big + "\r\n"),
       "HTTP/1.1 200 OK\r\n"},
      {"trailers over the head limit",
       "POST /v1/score HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked(score, "X: " + std::string((1 << 20) + 4096, 'c') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(roundTrip(live.port(), c.request), StartsWith(c.want));
  }
  // A final probe on a new connection shows that none of the large fields ended the server.
  EXPECT_THAT(roundTrip(live.port(), "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"), StartsWith("HTTP/1.1 200 OK"));
}

TEST(Listener, BodiesWhoseFramingCannotBeTrustedAreRefusedAndTheConnectionCloses) {
  Live live;
  // Each body hides a second request; it must never be answered.
  const std::string smuggled = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string body = "0\r\n\r\n" + smuggled;
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string k400 =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "400 Bad Request";
  const std::string k501 =
      "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "Unsupported transfer encoding";
  struct Case {
    const char* name;
    std::string fields;
    // A reference to k400 or k501, both of which outlive kCases.
    const std::string& want;
    const char* version = "HTTP/1.1";
  };
  const Case kCases[] = {
      {"gzip", "Transfer-Encoding: gzip\r\n", k501},
      {"identity", "Transfer-Encoding: identity\r\n", k501},
      {"empty value", "Transfer-Encoding: \r\n", k501},
      {"only commas", "Transfer-Encoding: , ,\r\n", k501},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", k501},
      {"a coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", k501},
      {"chunked not last", "Transfer-Encoding: chunked, identity\r\n", k400},
      {"chunked not last, two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", k400},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", k400},
      {"chunked with Content-Length", "Transfer-Encoding: chunked\r\n" + length, k400},
      {"Content-Length with chunked", length + "Transfer-Encoding: chunked\r\n", k400},
      {"xchunked with Content-Length", length + "Transfer-Encoding: xchunked\r\n", k400},
      {"chunked on HTTP/1.0", "Transfer-Encoding: chunked\r\n", k400, "HTTP/1.0"},
  };
  // The full exact answer is compared, so it must be exactly one response; a second from the
  // hidden GET would break the EXPECT_EQ.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both a route that takes a body and one that does not get the same refusal.
    for (const char* path : {"/v1/score", "/api/health"}) {
      SCOPED_TRACE(path);
      bool closed = false;
      const std::string got =
          roundTrip(live.port(), std::string("POST ") + path + " " + c.version + "\r\nHost: x\r\n" + c.fields +
                                     "\r\n" + body,
                    1, &closed);
      EXPECT_EQ(got, c.want);
      EXPECT_TRUE(closed);
    }
  }
  // Sound framings still work, in any letter case.
  EXPECT_THAT(roundTrip(live.port(), "POST /v1/score HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: CHUNKED\r\n\r\n" +
                                         chunked(R"({"a":[1,0],"b":[1,0]})")),
              HasSubstr("{\"cosine\":1}"));
  // Only the final, well-framed score leaves a record. None of the refused requests do.
  EXPECT_TRUE(live.Lines().size() == 1);
}

TEST(Listener, OptionsStarIsAnsweredWithNothing) {
  Live live;
  // The second OPTIONS carries a 3-byte body that must be skipped, or "abc" would prefix the GET.
  // 3 answers are awaited.
  const std::string got = roundTrip(live.port(),
                                    "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"
                                    "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                                    "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n",
                                    3);
  // Each OPTIONS answer has only Date and Content-Length: 0.
  EXPECT_THAT(noDate(got), StartsWith("HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n"
                                      "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n"
                                      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"));
  // No record for OPTIONS * or for the health probe.
  EXPECT_TRUE(live.Lines().empty());
}

TEST(Listener, NotModifiedCarriesNoLengthAndTheConnectionStaysInStep) {
  Live live;
  const std::string first = roundTrip(live.port(), "GET /ui/ HTTP/1.1\r\nHost: x\r\n\r\n", 1);
  const size_t at = first.find("ETag: ");
  ASSERT_NE(at, std::string::npos) << first;
  // 6 skips "ETag: ". The tag runs to the end of its line and is sent back verbatim.
  const std::string tag = first.substr(at + 6, first.find("\r\n", at) - at - 6);
  const std::string got = roundTrip(live.port(),
                                    "GET /ui/ HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + tag + "\r\n\r\n"
                                    "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n",
                                    2);
  const std::string not_modified = got.substr(0, got.find("\r\n\r\n") + 4);
  EXPECT_THAT(not_modified, StartsWith("HTTP/1.1 304 Not Modified\r\n"));
  EXPECT_THAT(not_modified, HasSubstr("ETag: " + tag + "\r\n"));
  // A 304 has no body, and with no Content-Length the next answer follows right after its blank
  // line.
  EXPECT_THAT(not_modified, ::testing::Not(HasSubstr("Content-Length")));
  // Both the 304 and the health answer come on one connection.
  EXPECT_THAT(got.substr(not_modified.size()), StartsWith("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"));
}

TEST(Listener, RequestsTheMemoryBudgetHasNoRoomForNowAreAnsweredBusy) {
  ListenOptions options;
  // A 1 MiB memory budget is shared by every request held at once.
  options.memory_budget = 1 << 20;
  Live live(std::move(options));
  const std::string kBusy = R"({"error":{"code":"busy","message":"server busy: too much request data held at once; retry later"}})" "\n";
  {
    SCOPED_TRACE("a large head: refused as it is read, and the connection closed");
    bool closed = false;
    const std::string got =
        roundTrip(live.port(), "GET /api/health HTTP/1.1\r\nHost: x\r\nX: " + std::string(600000, 'a') + "\r\n\r\n", 1, &closed);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_THAT(got, HasSubstr("Retry-After: 1\r\n"));
    EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\n" + kBusy));
    EXPECT_TRUE(closed);
  }
  {
    SCOPED_TRACE("a whole body with no room beside one in progress");
    // An embedding of 200 000 bytes holds 4 x 200 000 + 64 KiB while the
    // model runs.
    live.fake.delay = 60s;
    const int holder = dial(live.port());
    sendAll(holder, "POST /v1/embed HTTP/1.1\r\nHost: x\r\nContent-Type: audio/pcm\r\nContent-Length: 200000\r\n\r\n" +
                        std::string(200000, '\x01'));
    live.fake.WaitRunning();
    std::string body = R"({"a":[1,0],"b":[1,0]})";
    body.resize(100000, ' ');
    // A 100000-byte score does not fit in what the holder leaves free. The answer is 503 with
    // Retry-After, not 413.
    const std::string got = roundTrip(live.port(), "POST /v1/score HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + body);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_THAT(got, HasSubstr("Retry-After: 1\r\n"));
    EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\n" + kBusy));
    live.fake.Release();
    EXPECT_THAT(readUntil(holder, [](const std::string& t) { return responses(t, 1); }),
                StartsWith("HTTP/1.1 200 OK\r\n"));
    ::close(holder);
  }
  // Shares are given back: bodies that fit are served, one after another
  // on one connection.
  std::string body = R"({"a":[1,0],"b":[1,0]})";
  body.resize(200000, ' ');
  const std::string request = "POST /v1/score HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n" + body;
  // Three 200000-byte bodies are sent back to back on one connection. Each must fit only because
  // the previous one gave back its share.
  const std::string got = roundTrip(live.port(), request + request + request, 3);
  EXPECT_TRUE(responses(got, 3));
  EXPECT_EQ(got.find("HTTP/1.1 503"), std::string::npos);
  const std::vector<std::string> lines = live.Lines();
  // Five records: the refused score, the embed, and the three scores. The first request, a health
  // probe, has none.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[0], HasSubstr("path=/v1/score status=503"));
  // The embed's record comes after the refused score's, since it only finished after Release.
  EXPECT_THAT(lines[1], HasSubstr("path=/v1/embed status=200"));
}

TEST(Listener, AScoreThatDecodesPastItsShareAsksTheBudgetForMore) {
  ListenOptions options;
  options.memory_budget = 1 << 20;
  Live live(std::move(options));
  const auto post = [](const std::string& body) {
    return "POST /v1/score HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // ~100 KB either way: many tiny candidates need several times the
  // budget once decoded, a few long ones fit in the body's share.
  std::string tiny = R"({"embedding":[1],"candidates":{)";
  // Keys "0", "1", … each map to [1], added until the body reaches 100000 bytes.
  for (int i = 0; tiny.size() < 100000; ++i) tiny += (i ? ",\"" : "\"") + std::to_string(i) + "\":[1]";
  tiny += "}}";
  std::string vec = "[";
  // 191 copies of 0.123456789 and a final -0.25 make a 192-number vector.
  for (int d = 0; d < 191; ++d) vec += "0.123456789,";
  vec += "-0.25]";
  std::string usual = R"({"embedding":)" + vec + R"(,"candidates":{)";
  for (int i = 0; usual.size() < 100000; ++i) usual += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + vec;
  usual += "}}";
  // Refused after its body was read, the connection goes on: the next
  // request on it is served, with what the refused one held given back.
  const std::string got = roundTrip(live.port(), post(tiny) + post(usual), 2);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(got, HasSubstr("Retry-After: 1\r\n"));
  EXPECT_THAT(got, HasSubstr(R"({"error":{"code":"busy",)"));
  // The 503 body ends in "}\n" and the 200 follows at once, so the connection stayed in step.
  EXPECT_THAT(got, HasSubstr("}\nHTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(responses(got, 2));
}

// A GET whose head (request line to blank line) is exactly `bytes` long,
// made of header lines of `line` bytes each (the last one longer).
std::string headOf(size_t bytes, size_t line) {
  // 26 + 9 = 35 bytes of request line and Host to start.
  std::string head = "GET /api/health HTTP/1.1\r\nHost: x\r\n";
  // Each field is exactly line bytes with its CRLF. Fields are added while room remains for two
  // more lines plus the final CRLF, so the last field is longer than line.
  while (head.size() + 2 + 2 * line < bytes) {
    std::string field = "X: ";
    field.resize(line - 2, 'b');
    head += field + "\r\n";
  }
  std::string last = "X-Last: ";
  last.resize(bytes - head.size() - 4, 'c');
  return head + last + "\r\n\r\n";
}

TEST(Listener, TheHeaderLimitCountsTheHeadsBytesWhateverItsLines) {
  Live live;
  // The header limit the 431 test above also uses.
  constexpr size_t kLimit = (1 << 20) + 4096;
  // Line lengths from tiny to beyond 64 KiB check that the limit counts bytes, not lines.
  for (const size_t line : {size_t{8}, size_t{40}, size_t{4000}, size_t{70000}}) {
    SCOPED_TRACE(line);
    const std::string at = headOf(kLimit, line);
    const std::string over = headOf(kLimit + 1, line);
    ASSERT_EQ(at.size(), kLimit);
    ASSERT_EQ(over.size(), kLimit + 1);
    EXPECT_THAT(roundTrip(live.port(), at), StartsWith("HTTP/1.1 200 OK\r\n"));
    bool closed = false;
    EXPECT_THAT(roundTrip(live.port(), over, 1, &closed), StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
    EXPECT_TRUE(closed);
  }
}

TEST(Listener, ABrokenTransferIsReportedAsTheReaderSawIt) {
  Live live;
  const std::string score = R"({"a":[1,0],"b":[1,0]})";
  struct Case {
    const char* name;
    std::string request;  // the client then closes its sending side
    std::string want;
  };
  const std::string kTooLarge = R"({"error":{"code":"too_large","message":"body over 67108864 bytes"}})";
  // Each request stops mid-body and is then half-closed with SHUT_WR, so the server reads EOF.
  // 0x15 is 21, the score's length, and 9 of its bytes are sent.
  const Case kCases[] = {
      {"chunked, cut in a chunk",
       "POST /v1/score HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n15\r\n" + score.substr(0, 9),
       R"({"error":{"code":"bad_json","message":"unexpected EOF"}})"},
      {"chunked, bad size line", "POST /v1/score HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\nzz\r\n",
       R"({"error":{"code":"bad_json","message":"invalid byte in chunk length"}})"},
      {"chunked, bad first size line", "POST /v1/score HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5x\r\n",
       R"({"error":{"code":"bad_json","message":"invalid byte in chunk length"}})"},
      {"chunked, no CRLF after the data",
       "POST /v1/score HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":XX1\r\n]\r\n",
       R"({"error":{"code":"bad_json","message":"malformed chunked encoding"}})"},
      {"declared length, cut", "POST /v1/score HTTP/1.1\r\nHost: x\r\nContent-Length: 21\r\n\r\n" + score.substr(0, 9),
       R"({"error":{"code":"bad_json","message":"unexpected EOF"}})"},
      {"a whole first value before the break still counts",
       "POST /v1/score HTTP/1.1\r\nHost: x\r\nContent-Length: 99\r\n\r\n" + score, R"({"cosine":1})"},
      {"embed, cut", "POST /v1/embed HTTP/1.1\r\nHost: x\r\nContent-Type: audio/pcm\r\nContent-Length: 32000\r\n\r\nabc",
       kTooLarge},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int fd = dial(live.port());
    sendAll(fd, c.request);
    ::shutdown(fd, SHUT_WR);
    bool closed = false;
    const std::string got = readUntil(fd, [](const std::string&) { return false; }, 5s, &closed);
    ::close(fd);
    EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\n" + c.want + "\n"));
    EXPECT_TRUE(closed);
  }
}

// A transfer that breaks off is answered as broken even when the budget
// has no room for what a whole body of that size would decode to: nothing
// is decoded from it, so there is nothing to be busy about.
TEST(Listener, ABrokenTransferIsNotBusyWhenTheBudgetIsFull) {
  ListenOptions options;
  options.memory_budget = 1 << 20;
  // A 1 MiB budget, to be mostly taken by the holder below.
  Live live(std::move(options));
  // An embedding of 200 000 bytes holds 4 x 200 000 + 64 KiB while the
  // model runs, and its head a little, leaving less than 4 x 30 000 + 64 KiB.
  live.fake.delay = 60s;
  const int holder = dial(live.port());
  sendAll(holder, "POST /v1/embed HTTP/1.1\r\nHost: x\r\nContent-Type: audio/pcm\r\nContent-Length: 200000\r\n\r\n" +
                      std::string(200000, '\x01'));
  live.fake.WaitRunning();
  // Both audio routes must say too_large, not busy, for a body that stops after 30000 of 150000
  // bytes.
  for (const char* route : {"/v1/embed", "/v1/diarize"}) {
    SCOPED_TRACE(route);
    // 30 000 bytes arrive (they fit), then the client stops sending.
    const int fd = dial(live.port());
    sendAll(fd, std::string("POST ") + route +
                    " HTTP/1.1\r\nHost: x\r\nContent-Type: audio/pcm\r\nContent-Length: 150000\r\n\r\n" +
                    std::string(30000, '\x01'));
    ::shutdown(fd, SHUT_WR);
    bool closed = false;
    const std::string got = readUntil(fd, [](const std::string&) { return false; }, 5s, &closed);
    ::close(fd);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 413 "));
    EXPECT_THAT(got, ::testing::EndsWith(R"({"error":{"code":"too_large","message":"body over 67108864 bytes"}})" "\n"));
    EXPECT_TRUE(closed);
  }
  // The holder is still answered once released.
  live.fake.Release();
  EXPECT_THAT(readUntil(holder, [](const std::string& t) { return responses(t, 1); }), StartsWith("HTTP/1.1 200 OK\r\n"));
  ::close(holder);
}

TEST(Listener, BodiesThatStopComingHoldNoShareAndAreCutOff) {
  ListenOptions options;
  options.memory_budget = 8 << 20;
  // A body that sends nothing for 300ms is cut off.
  options.pace.idle = 300ms;
  Live live(std::move(options));
  struct Case {
    const char* name;
    std::string request;
  };
  // The chunked case sends a 16-byte chunk (0x10) complete, then never sends its end.
  const Case cases[] = {
      {"declared, no byte sent", "POST /v1/score HTTP/1.1\r\nHost: x\r\nContent-Length: 1500000\r\n\r\n"},
      {"declared, a little sent",
       "POST /v1/embed HTTP/1.1\r\nHost: x\r\nContent-Type: audio/pcm\r\nContent-Length: 1500000\r\n\r\n" +
           std::string(1000, '\x01')},
      {"chunked, a chunk sent", "POST /v1/score HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"a\":[1],\"b\":[1]"},
  };
  // Several of each at once, each declaring far more than the budget can
  // hold twice.
  std::vector<std::pair<const char*, int>> silent;
  for (const Case& c : cases) {
    for (int i = 0; i < 4; ++i) {
      // Four of each, 12 in all, each declaring about 1.5 MB against an 8 MiB budget.
      silent.emplace_back(c.name, dial(live.port()));
      sendAll(silent.back().second, c.request);
    }
  }
  // Meanwhile a request that needs a quarter of the budget is served.
  std::string body = R"({"a":[1,0],"b":[1,0]})";
  body.resize(500000, ' ');
  // A 500000-byte body is served while the silent ones wait, so none of them holds a share for
  // what it has only declared.
  EXPECT_THAT(roundTrip(live.port(), "POST /v1/score HTTP/1.1\r\nHost: x\r\nContent-Length: 500000\r\n\r\n" + body),
              StartsWith("HTTP/1.1 200 OK\r\n"));
  // Each silent one is cut off once it stops sending, without a 503.
  for (const auto& [name, fd] : silent) {
    SCOPED_TRACE(name);
    bool closed = false;
    // Up to 10s to see the close: far past the 300ms pace.
    const std::string got = readUntil(fd, [](const std::string&) { return false; }, 10s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.find(" 503 "), std::string::npos) << got;
    ::close(fd);
  }
}

TEST(Listener, ABodyTheWholeBudgetCouldNeverHoldIsTooLargeNotBusy) {
  ListenOptions options;
  options.memory_budget = 1 << 20;
  Live live(std::move(options));
  // (1 MiB - 128 KiB) / 4: the longest body whose share fits beside a head.
  const std::string kTooLarge =
      R"({"error":{"code":"too_large","message":"request body too large for this server's memory budget: at most 229376 bytes"}})"
      "\n";
  std::string chunked_request = "POST /v1/embed HTTP/1.1\r\nHost: x\r\nContent-Type: audio/pcm\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 8 chunks of 0x10000 = 65536 bytes are 524288 bytes, past the 229376 limit.
  for (int i = 0; i < 8; ++i) chunked_request += "10000\r\n" + std::string(65536, '\x01') + "\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  // Each case is refused with the same statement of the limit, whatever the framing. Only the
  // chunked one must send bytes before it is refused.
  const Case cases[] = {
      {"declared: refused from the head alone", "POST /v1/score HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n"},
      {"declared, not invited by a 100 Continue first",
       "POST /v1/score HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 300000\r\n\r\n"},
      {"chunked: refused once more than that arrived", chunked_request},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    const std::string got = roundTrip(live.port(), c.request, 1, &closed);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 413 Request Entity Too Large\r\n"));
    // A body over the limit can never fit, so there is no Retry-After.
    EXPECT_EQ(got.find("Retry-After"), std::string::npos);
    EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\n" + kTooLarge));
    EXPECT_TRUE(closed);
  }
  // A body of exactly that length is served.
  std::string body = R"({"a":[1,0],"b":[1,0]})";
  // 229376 = (1048576 − 131072) / 4, and a body of exactly that length is served.
  body.resize(229376, ' ');
  EXPECT_THAT(roundTrip(live.port(), "POST /v1/score HTTP/1.1\r\nHost: x\r\nContent-Length: 229376\r\n\r\n" + body),
              StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST(Listener, TheLimitA413StatesIsWhatAdmissionTakesWhateverTheHead) {
  // On a budget nothing else holds, a body of the length a 413 states is
  // served, whatever fields its head carries within the header limit, and
  // one byte more is refused with the same statement: never a 503 that no
  // retry could end. A head past 64 KiB lowers the limit by a quarter of
  // what it holds past that.
  ListenOptions options;
  options.memory_budget = 1 << 20;
  Live live(std::move(options));
  struct Case {
    const char* name;
    int fields;
    size_t value_bytes;
    bool default_limit;  // (1 MiB - 128 KiB) / 4
  };
  const Case cases[] = {
      {"Host and Content-Length alone", 0, 0, true},
      {"a few fields more", 12, 40, true},
      {"a head of 200 KB", 2000, 96, false},
  };
  const std::regex stated("at most ([0-9]+) bytes");
  // The answer once the shares of the requests before have been given
  // back: a 503 asks for a retry, and within 20 s of retries, on any
  // machine, it must end.
  const auto settled = [&](const std::string& request) {
    // Earlier requests may not have given back their shares yet, so a 503 is retried every 20ms
    // for up to 20s. Any other answer is returned at once.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      const std::string got = roundTrip(live.port(), request);
      if (!got.starts_with("HTTP/1.1 503 ") || std::chrono::steady_clock::now() > give_up) return got;
      std::this_thread::sleep_for(20ms);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string head = "POST /v1/score HTTP/1.1\r\nHost: x\r\n";
    // 2000 fields of about 111 bytes make a head near 223000 bytes, within the header limit but
    // far past 64 KiB.
    for (int i = 0; i < c.fields; ++i) head += "X-Field-" + std::to_string(i) + ": " + std::string(c.value_bytes, 'v') + "\r\n";
    const auto request = [&](size_t length) {
      std::string body = R"({"a":[1,0],"b":[1,0]})";
      body.resize(length, ' ');
      return head + "Content-Length: " + std::to_string(length) + "\r\n\r\n" + body;
    };
    // No body is sent, so the answer comes from the head alone. Its message states the limit for a
    // head of this shape.
    const std::string refused = settled(head + "Content-Length: 1048576\r\n\r\n");
    ASSERT_THAT(refused, StartsWith("HTTP/1.1 413 "));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(refused, m, stated)) << refused;
    const size_t limit = std::stoul(m[1].str());
    if (c.default_limit) EXPECT_EQ(limit, 229376u);
    else EXPECT_LT(limit, 229376u - 25000);
    for (int attempt = 0; attempt < 3; ++attempt) {
      EXPECT_THAT(settled(request(limit)), StartsWith("HTTP/1.1 200 OK\r\n")) << attempt;
    }
    // One byte over must be refused with the very number stated before.
    const std::string over = settled(request(limit + 1));
    EXPECT_THAT(over, StartsWith("HTTP/1.1 413 "));
    EXPECT_THAT(over, HasSubstr("at most " + std::to_string(limit) + " bytes"));
  }
}

TEST(Listener, AHeadIsCountedForAsLongAsItIsHeld) {
  ListenOptions options;
  // With a 4 MiB budget one such head fits but two do not.
  options.memory_budget = 4 << 20;
  Live live(std::move(options));
  // A 1 MB head of 200 000 tiny fields takes about 2 MB once parsed (its
  // text and 8 bytes per field), and its request waits on a body that does
  // not come.
  std::string head = "POST /v1/score HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n";
  // 200000 fields of "X:b\r\n" are 1000000 bytes.
  for (int i = 0; i < 200000; ++i) head += "X:b\r\n";
  // Only 5 of the 10 declared body bytes follow, so the request stays held while it waits for the
  // rest.
  head += "\r\n{\"a\":";
  const int first = dial(live.port());
  sendAll(first, head);
  // The first is held (no answer yet) ...
  EXPECT_EQ(readUntil(first, [](const std::string& t) { return !t.empty(); }, 1s), "");
  // ... so a second one does not fit beside it.
  const int second = dial(live.port());
  sendAll(second, head);
  bool closed = false;
  const std::string got = readUntil(second, [](const std::string&) { return false; }, 10s, &closed);
  // The second head is refused while the first is held.
  EXPECT_THAT(got, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_TRUE(closed);
  ::close(second);
  ::close(first);
}

TEST(Listener, AReaderThatStallsIsCutOffAndItsAnswerFreed) {
  ListenOptions options;
  // A reader that takes nothing for 300ms is cut off.
  options.pace.idle = 300ms;
  Live live(std::move(options));
  // A score body whose answer (about 10 MB) is far more than the socket
  // buffers between server and client hold.
  std::string body = R"({"embedding":[1],"candidates":{)";
  const std::string name(300, 'n');
  int count = 0;
  // Each key is 300 bytes of 'n' plus its index, added until the body passes 10000000 bytes.
  for (; body.size() < 10000000; ++count) body += (count ? ",\"" : "\"") + name + std::to_string(count) + "\":[1]";
  body += "}}";
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(live.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sendAll(fd, "POST /v1/score HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  // The client reads nothing for a while, then everything it can.
  std::this_thread::sleep_for(3s);
  bool closed = false;
  const std::string got = readUntil(fd, [](const std::string&) { return false; }, 15s, &closed);
  ::close(fd);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(closed);  // the server gave up on it
  // count × 300 bytes is only the candidate names' total. Getting fewer bytes than that shows the
  // answer stopped before it was all sent.
  EXPECT_LT(got.size(), static_cast<size_t>(count) * name.size());  // before the whole answer went out
}

}  // namespace
}  // namespace api
