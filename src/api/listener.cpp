#include "api/listener.h"

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>.
#include <utility>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/conn_tracker.h"

namespace api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kHeaderTimeout = std::chrono::seconds(10);
constexpr size_t kHeaderLimit = (size_t{1} << 20) + 4096;
// A body the handler did not read is discarded, to keep the connection,
// when it is declared no longer than this; otherwise the connection closes.
constexpr int64_t kDiscardLimit = 256 << 10;
constexpr size_t kReadChunk = size_t{1} << 20;
// What a keep-alive connection's first read after an idle wait may take.
constexpr size_t kIdleRead = 65536;
// Score bodies up to this size are answered on the I/O thread.
constexpr size_t kInlineScoreBytes = 64 << 10;

// The Date header, as RFC 7231 writes it.
std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The bytes of a response: status line, the handler's fields sorted by
// name, then Connection, Date and Content-Length; the body unless HEAD.
std::string serialize(const Response& r, unsigned version, bool head, std::optional<bool> keep_alive) {
  std::vector<std::pair<std::string, std::string>> fields = r.headers;
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  out.reserve(256 + (head ? 0 : r.body.size()));
  out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(r.status);
  out += ' ';
  out += StatusText(r.status);
  out += "\r\n";
  for (const auto& [k, v] : fields) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (keep_alive) out += *keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "Date: " + httpDate() + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
  if (!head) out += r.body;
  return out;
}

// What the server writes itself when it cannot parse a request; the
// connection then closes.
std::string rawError(int status) {
  const std::string line = std::to_string(status) + " " + std::string(StatusText(status));
  return "HTTP/1.1 " + line + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + line;
}

// The request target split into path and query. nullopt when it is not a
// usable URI (a bad escape, or neither an absolute path nor a URL).
bool splitTarget(std::string_view target, Request& req) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const size_t scheme_end = target.find("://") + 3;
    const size_t slash = target.find_first_of("/?", scheme_end);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target[0] == '?') {
      req.raw_query = std::string(target.substr(1));
      req.path = "/";
      return true;
    }
  } else if (target != "*" && (target.empty() || target[0] != '/')) {
    return false;
  }
  const size_t q = target.find('?');
  std::optional<std::string> path = UnescapePath(target.substr(0, q));
  if (!path) return false;
  req.path = std::move(*path);
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  return true;
}

// Runs fn on `pool` and resumes the calling coroutine on its own executor
// with the result.
template <typename Fn>
asio::awaitable<Response> offload(asio::thread_pool& pool, Fn fn) {
  co_return co_await asio::co_spawn(
      pool.get_executor(), [fn = std::move(fn)]() -> asio::awaitable<Response> { co_return fn(); },
      asio::use_awaitable);
}

}  // namespace

struct HttpServer::Impl {
  explicit Impl(RootHandler h) : handler(h), acceptor(asio::make_strand(ioc)) {}

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(tcp::socket socket);

  // Declared before the I/O context, so that they outlive it: destroying
  // the context destroys the coroutines of connections still open, and
  // those deregister themselves.
  RootHandler handler;
  ConnTracker conns;
  error_code accept_error;
  std::mutex mu;
  std::condition_variable cv;
  bool shutdown_started = false;
  bool shutdown_done = false;

  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::optional<asio::thread_pool> embed_pool;
  std::optional<asio::thread_pool> score_pool;
  std::vector<std::thread> io_threads;
};

asio::awaitable<void> HttpServer::Impl::acceptLoop() {
  for (;;) {
    tcp::socket socket(asio::make_strand(ioc));
    error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or a connection reset before accept: wait a
      // little and go on, as a listener must.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted || ec == asio::error::no_memory ||
          ec == asio::error::connection_reset) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      accept_error = ec;
      co_return;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, session(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> HttpServer::Impl::session(tcp::socket socket) {
  // Non-blocking for our own calls too: the idle wait reads without blocking.
  error_code nb_ec;
  socket.non_blocking(true, nb_ec);
  beast::tcp_stream stream(std::move(socket));
  // Shared with the tracker's closer, which may run after this coroutine
  // has ended; both run on the connection's strand.
  struct State {
    beast::tcp_stream* stream;
    bool idle = true;
    bool alive = true;
  };
  auto state = std::make_shared<State>(State{&stream});
  const auto ex = stream.get_executor();
  const uint64_t id = conns.Add([state, ex] {
    asio::post(ex, [state] {
      if (state->alive && state->idle) {
        error_code ignored;
        state->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
        state->stream->socket().close(ignored);
      }
    });
  });
  struct Cleanup {
    Impl* impl;
    uint64_t id;
    std::shared_ptr<State> state;
    ~Cleanup() {
      state->alive = false;
      impl->conns.Remove(id);
    }
  } cleanup{this, id, state};
  if (id == 0) co_return;

  beast::flat_buffer buffer;
  // Beast reads no more than the buffer's free room at a time; room for
  // 64 KiB keeps chunked bodies from arriving in sub-kilobyte reads.
  buffer.reserve(65536);
  bool first = true;
  for (;;) {
    state->idle = true;
    if (conns.closing()) break;
    error_code ec;
    if (!first && buffer.size() == 0) {
      // Idle keep-alive: no time limit until the next request begins. The
      // reactor may wake a wait with nothing to read; only a byte (or the
      // end of the stream) starts the clock, else a quiet connection would
      // be cut 10 s after a wake-up it did not cause. What the check reads
      // is the start of the request.
      for (;;) {
        co_await stream.socket().async_wait(tcp::socket::wait_read,
                                            asio::redirect_error(asio::use_awaitable, ec));
        if (ec || conns.closing()) break;
        const size_t n = stream.socket().read_some(buffer.prepare(kIdleRead), ec);
        if (ec == asio::error::would_block) continue;
        if (!ec) buffer.commit(n);
        break;
      }
      // Bytes arrived (ec clear): read the request. The end of the stream
      // or an error: done.
      if (ec || conns.closing()) break;
    }
    first = false;

    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream.expires_after(kHeaderTimeout);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    stream.expires_never();
    if (ec) {
      if (ec == http::error::header_limit) {
        error_code ignored;
        co_await asio::async_write(stream, asio::buffer(rawError(431)),
                                   asio::redirect_error(asio::use_awaitable, ignored));
      } else if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
                 ec != asio::error::operation_aborted && ec != asio::error::eof &&
                 ec != asio::error::connection_reset && ec != asio::error::bad_descriptor &&
                 ec != http::error::partial_message) {
        error_code ignored;
        co_await asio::async_write(stream, asio::buffer(rawError(400)),
                                   asio::redirect_error(asio::use_awaitable, ignored));
      }
      break;
    }
    state->idle = false;

    const auto start = std::chrono::steady_clock::now();
    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (parser.chunked()) {
      req.content_length = -1;
    } else if (parser.content_length()) {
      req.content_length = static_cast<int64_t>(std::min<std::uint64_t>(*parser.content_length(), INT64_MAX));
    }
    const unsigned version = msg.version();
    bool keep_alive = msg.keep_alive();
    const auto target = msg.target();
    if (!splitTarget(std::string_view(target.data(), target.size()), req)) {
      error_code ignored;
      co_await asio::async_write(stream, asio::buffer(rawError(400)),
                                 asio::redirect_error(asio::use_awaitable, ignored));
      break;
    }

    const Plan plan = handler.Begin(req);
    Response res;
    bool body_pending = !parser.is_done();
    if (plan.answered) {
      res = plan.answer;
    } else {
      if (body_pending) {
        const auto expect = req.Header("Expect");
        if (expect && version >= 11 && EqualFold(*expect, "100-continue")) {
          static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          co_await asio::async_write(stream, asio::buffer(kContinue), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
        }
        // Read at most one byte past the limit, to tell "at the limit"
        // from "over it".
        const size_t cap = static_cast<size_t>(kMaxBodyBytes) + 1;
        if (!parser.chunked() && parser.content_length()) {
          // A declared length: straight from the socket into the body,
          // after whatever the header read already buffered.
          const size_t want = static_cast<size_t>(std::min<std::uint64_t>(*parser.content_length(), cap));
          req.body.reserve(want + kBodySpareBytes);
          req.body.resize(want);
          const size_t buffered = asio::buffer_copy(asio::buffer(req.body.data(), want), buffer.data());
          buffer.consume(buffered);
          size_t n = 0;
          if (buffered < want) {
            n = co_await asio::async_read(stream, asio::buffer(req.body.data() + buffered, want - buffered),
                                          asio::redirect_error(asio::use_awaitable, ec));
          }
          req.body.resize(buffered + n);
          // The parser saw none of it; the connection is in step again
          // only when the whole body has been read.
          if (!ec && want == *parser.content_length()) body_pending = false;
        } else {
          while (!parser.is_done()) {
            const size_t have = req.body.size();
            if (have >= cap) break;
            const size_t want = std::min(kReadChunk, cap - have);
            if (req.body.capacity() < have + want + kBodySpareBytes) {
              req.body.reserve(std::min(std::max(2 * req.body.capacity(), have + want), cap) + kBodySpareBytes);
            }
            req.body.resize(have + want);
            msg.body().data = req.body.data() + have;
            msg.body().size = want;
            co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            req.body.resize(have + (want - msg.body().size));
            if (ec == http::error::need_buffer) ec = {};
            if (ec) break;
          }
          body_pending = !parser.is_done();
        }
        if (ec || req.body.size() > static_cast<size_t>(kMaxBodyBytes)) {
          req.body_too_large = true;
          if (req.body.size() > static_cast<size_t>(kMaxBodyBytes)) req.body.resize(static_cast<size_t>(kMaxBodyBytes));
          keep_alive = false;
        }
        if (ec && ec != http::error::body_limit) {
          // The transfer broke off: the client is gone or unusable, but the
          // handler still answers (and is logged) as for a cut body.
          keep_alive = false;
        }
      }
      const Request& r = req;
      if (plan.work == Work::kScore && r.body.size() <= kInlineScoreBytes) {
        // A small score takes microseconds: cheaper here than a hop to a
        // worker and back.
        res = handler.Run(plan, r);
      } else {
        asio::thread_pool& pool = plan.work == Work::kEmbed ? *embed_pool : *score_pool;
        res = co_await offload(pool, [this, &plan, &r] { return handler.Run(plan, r); });
      }
    }
    handler.LogRequest(req, res.status, std::chrono::steady_clock::now() - start);

    // A body nobody read: discard a small declared one, else close.
    if (body_pending && keep_alive) {
      const auto expect = req.Header("Expect");
      if (req.content_length < 0 || req.content_length > kDiscardLimit || expect) {
        keep_alive = false;
      } else {
        char sink[16384];
        while (!parser.is_done() && !ec) {
          msg.body().data = sink;
          msg.body().size = sizeof sink;
          stream.expires_after(kHeaderTimeout);
          co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
          stream.expires_never();
          if (ec == http::error::need_buffer) ec = {};
        }
        if (ec) keep_alive = false;
      }
    }
    if (conns.closing()) keep_alive = false;

    std::optional<bool> connection_field;
    if (!keep_alive && (version >= 11 || msg.keep_alive())) connection_field = false;
    if (keep_alive && version < 11) connection_field = true;
    const std::string out = serialize(res, version, req.method == "HEAD", connection_field);
    co_await asio::async_write(stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep_alive) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  impl_->ioc.stop();
  for (std::thread& t : impl_->io_threads) {
    if (t.joinable()) t.join();
  }
  // Route work still running holds handlers that resume on the I/O
  // context: let it finish before the context goes.
  if (impl_->embed_pool) impl_->embed_pool->join();
  if (impl_->score_pool) impl_->score_pool->join();
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& addr, RootHandler handler) {
  auto impl = std::make_unique<Impl>(handler);
  const auto fail = [&](const std::string& why) {
    return base::Error::New("listen tcp " + addr + ": " + why);
  };
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    // Every interface, IPv6 and IPv4 together where the system allows.
    tcp::resolver resolver(impl->ioc);
    auto results = resolver.resolve("::", port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec) return fail(ec.message());
    endpoint = results.begin()->endpoint();
  } else {
    tcp::resolver resolver(impl->ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec) return fail(ec.message());
    if (results.empty()) return fail("no suitable address found");
    endpoint = results.begin()->endpoint();
  }
  tcp::acceptor& acc = impl->acceptor;
  if (acc.open(endpoint.protocol(), ec)) {
    if (host.empty() && endpoint.protocol() == tcp::v6()) {
      // No IPv6 here: fall back to every IPv4 interface.
      endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
      ec = {};
      if (acc.open(endpoint.protocol(), ec)) return fail(ec.message());
    } else {
      return fail(ec.message());
    }
  }
  if (endpoint.protocol() == tcp::v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (acc.bind(endpoint, ec)) return fail(ec.message());
  if (acc.listen(asio::socket_base::max_listen_connections, ec)) return fail(ec.message());
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::string HttpServer::Address() const {
  error_code ec;
  const tcp::endpoint ep = impl_->acceptor.local_endpoint(ec);
  const std::string host = ep.address().to_string();
  if (ep.address().is_v6()) return "[" + host + "]:" + std::to_string(ep.port());
  return host + ":" + std::to_string(ep.port());
}

uint16_t HttpServer::Port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

base::Error HttpServer::Serve() {
  Impl& s = *impl_;
  const unsigned hw = std::max(2u, std::thread::hardware_concurrency());
  // Two embed workers: one decodes or writes while the other runs the model.
  s.embed_pool.emplace(2);
  s.score_pool.emplace(hw);
  asio::co_spawn(s.acceptor.get_executor(), s.acceptLoop(), asio::detached);
  for (unsigned i = 0; i < hw; ++i) {
    s.io_threads.emplace_back([&s] { s.ioc.run(); });
  }
  for (std::thread& t : s.io_threads) t.join();
  s.io_threads.clear();
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.shutdown_started) {
    s.cv.wait(lock, [&] { return s.shutdown_done; });
    return base::Error();
  }
  if (s.accept_error) return base::Error::New("accept tcp " + Address() + ": " + s.accept_error.message());
  return base::Error();
}

void HttpServer::Shutdown(std::chrono::milliseconds deadline) {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.shutdown_started) return;
    s.shutdown_started = true;
  }
  const auto until = std::chrono::steady_clock::now() + deadline;
  asio::post(s.acceptor.get_executor(), [&s] {
    error_code ignored;
    s.acceptor.close(ignored);
  });
  s.conns.BeginShutdown();
  s.conns.WaitEmpty(until);
  s.ioc.stop();
  std::lock_guard<std::mutex> lock(s.mu);
  s.shutdown_done = true;
  s.cv.notify_all();
}

}  // namespace api
