#include "http/listener.h"

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>.
#include <utility>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <atomic>
#include <condition_variable>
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

#include "http/admission.h"
#include "http/answer.h"
#include "http/budget.h"
#include "http/client_watch.h"
#include "http/conn_tracker.h"
#include "http/framing.h"
#include "http/intake.h"
#include "http/wire_parser.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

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
  Impl(std::unique_ptr<const Handler> h, ListenOptions o)
      : handler_owned(std::move(h)), handler(*handler_owned), options(std::move(o)), acceptor(asio::make_strand(ioc)) {}

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(tcp::socket socket);
  // How far one request has come, for the answer to a fault.
  struct Progress {
    bool head_done = false;  // the head was parsed
    bool logged = false;     // its request record was written
    bool written = false;    // some byte of an answer has gone out
    bool* idle = nullptr;    // the connection's idle mark, cleared once a head is in
    std::shared_ptr<ClientWatch> watch;  // the request's Context, and the watch of its client
  };
  // Reads and answers one request; false when the connection is to close.
  asio::awaitable<bool> serveOne(beast::tcp_stream& stream, beast::flat_buffer& buffer, Request& req,
                                 Progress& progress);
  // Writes a route-style refusal and marks the connection to close.
  asio::awaitable<void> writeRefusal(beast::tcp_stream& stream, Progress& progress, const Response& refusal,
                                     unsigned version);
  // Logs `req` as refused with `refusal`, then writes it; the connection
  // then closes.
  asio::awaitable<void> refuse(beast::tcp_stream& stream, Progress& progress, const Request& req,
                               std::chrono::steady_clock::time_point start, const Response& refusal,
                               unsigned version);
  // Writes one of the raw answers (answer.h); the connection then closes.
  asio::awaitable<void> writeRaw(beast::tcp_stream& stream, Progress& progress, std::string_view answer);
  void fault(Stage stage) const {
    if (options.fault) options.fault(stage);
  }
  // Runs the I/O context on this thread until it stops; an exception that
  // escapes a handler anyway is logged and the thread goes on.
  void runIo();

  // Declared before the I/O context, so that they outlive it: destroying
  // the context destroys the coroutines of connections still open, and
  // those deregister themselves.
  std::unique_ptr<const Handler> handler_owned;
  const Handler& handler;
  ListenOptions options;
  std::unique_ptr<MemoryBudget> budget;
  std::optional<Trimmer> trimmer;
  ConnTracker conns;
  WorkInFlight work;
  error_code accept_error;
  std::mutex mu;
  std::condition_variable cv;
  bool shutdown_started = false;
  bool shutdown_done = false;

  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::optional<asio::thread_pool> queued_pool;
  std::optional<asio::thread_pool> short_pool;
  std::vector<std::thread> io_threads;
};

void HttpServer::Impl::runIo() {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      handler.LogFault(e.what());
    } catch (...) {
      handler.LogFault("unknown exception");
    }
  }
}

asio::awaitable<void> HttpServer::Impl::acceptLoop() {
  for (;;) {
    error_code ec;
    try {
      tcp::socket socket(asio::make_strand(ioc));
      co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        auto ex = socket.get_executor();
        asio::co_spawn(ex, session(std::move(socket)), [this](std::exception_ptr e) {
          // session catches everything itself; this is the last fence.
          if (e) handler.LogFault("connection ended by an exception");
        });
        continue;
      }
    } catch (const std::exception& e) {
      // Out of memory for a socket or a coroutine frame: the connection is
      // dropped, the listener goes on.
      handler.LogFault(e.what());
      ec = asio::error::no_memory;
    }
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    // Out of descriptors or memory, or a connection reset before accept:
    // wait a little and go on, as a listener must.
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
      // is the start of the request. An idle connection holds no buffer.
      buffer.shrink_to_fit();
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

    // Whatever one request throws ends that request and its connection,
    // never the server. co_await cannot appear in a handler, so the answer
    // to a fault is written after it.
    Request req;
    Progress progress;
    progress.idle = &state->idle;
    progress.watch = std::make_shared<ClientWatch>();
    req.cancel = &progress.watch->cancel;
    bool go_on = false;
    std::string failure;
    int status = 500;
    const auto start = std::chrono::steady_clock::now();
    try {
      go_on = co_await serveOne(stream, buffer, req, progress);
    } catch (const std::length_error& e) {
      failure = e.what();
      // A field or a line too large for a container to hold.
      if (!progress.head_done) status = 431;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    if (!failure.empty()) {
      stream.expires_never();
      if (!progress.logged) handler.LogRequest(req, status, std::chrono::steady_clock::now() - start, failure);
      else handler.LogFault(failure);
      if (!progress.written) {
        // If even the answer cannot be made, the connection just closes.
        std::string out;
        try {
          out = status == 431 ? std::string(kRawHeadTooLarge)
                              : Serialize(handler.Internal(), 11, req.method == "HEAD", false);
        } catch (...) {
          out.clear();
        }
        if (!out.empty()) co_await WriteRaw(stream, out, options.pace);
      }
      break;
    }
    if (!go_on) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

asio::awaitable<bool> HttpServer::Impl::serveOne(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                 Request& req, Progress& progress) {
  error_code ec;
  WireParser parser(req);
  BudgetShare head_share(budget.get());
  BudgetShare share(budget.get());

  switch (co_await ReadHead(stream, buffer, parser, req, head_share)) {
    case HeadRead::kDone:
      break;
    case HeadRead::kBusy:
      co_await writeRefusal(stream, progress, handler.Busy(), 11);
      co_return false;
    case HeadRead::kTooLarge:
      co_await writeRaw(stream, progress, kRawHeadTooLarge);
      co_return false;
    case HeadRead::kBad:
      co_await writeRaw(stream, progress, kRawBadRequest);
      co_return false;
    case HeadRead::kVersion:
      co_await writeRaw(stream, progress, kRawVersionNotSupported);
      co_return false;
    case HeadRead::kGone:
      co_return false;
  }
  progress.head_done = true;
  *progress.idle = false;

  const unsigned version = parser.http_version();
  bool keep_alive = parser.keep_alive();
  if (parser.chunked()) {
    req.content_length = -1;
  } else if (parser.content_length()) {
    req.content_length = static_cast<int64_t>(std::min<std::uint64_t>(*parser.content_length(), INT64_MAX));
  }
  if (const std::string_view refusal = HeadRefusal(req, version); !refusal.empty()) {
    if (refusal == kRawExpectationFailed) {
      // Dated like any answer the server makes itself after a whole head.
      Response failed;
      failed.status = 417;
      co_await writeRefusal(stream, progress, failed, version);
    } else {
      co_await writeRaw(stream, progress, refusal);
    }
    co_return false;
  }
  if (!SplitTarget(parser.target(), req.method, req)) {
    co_await writeRaw(stream, progress, kRawBadRequest);
    co_return false;
  }
  fault(Stage::kHead);

  const auto start = std::chrono::steady_clock::now();
  const Plan plan = handler.Begin(req);
  const Call* call = plan.call.get();
  Response res;
  bool body_pending = !parser.is_done();
  if (plan.answered) {
    res = plan.answer;
  } else {
    bool admitted = true;
    if (body_pending) {
      // The longest body this request's share could ever hold beside its
      // head. A declared body longer than that is refused from its head,
      // before a 100 Continue invites it.
      const int64_t max_body = MaxBody(*budget, head_share.held());
      if (std::min<int64_t>(req.content_length, kMaxBodyBytes + 1) > max_body) {
        co_await refuse(stream, progress, req, start, handler.TooLarge(max_body), version);
        co_return false;
      }
      const auto expect = req.Header("Expect");
      if (expect && version >= 11 && EqualFold(*expect, "100-continue")) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(kContinue), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
      }
      // The rest of a body refused here is not read, so the connection
      // closes.
      switch (co_await ReadBody(stream, buffer, parser, req, share, options.pace, max_body)) {
        case BodyRead::kComplete:
        case BodyRead::kCut:
          break;
        case BodyRead::kBusy:
          co_await refuse(stream, progress, req, start, handler.Busy(), version);
          co_return false;
        case BodyRead::kTooLarge:
          co_await refuse(stream, progress, req, start, handler.TooLarge(max_body), version);
          co_return false;
        case BodyRead::kTrailersTooLarge:
          handler.LogRequest(req, 431, std::chrono::steady_clock::now() - start);
          progress.logged = true;
          co_await writeRaw(stream, progress, kRawHeadTooLarge);
          co_return false;
      }
      // The connection is in step again only after a whole body.
      body_pending = req.body_too_large;
      if (req.body_too_large) keep_alive = false;
      // What the route decodes from the body and answers is about to be
      // held: refused now only if there is no room for it now. A body cut
      // short or past the limit is only answered as such (what a route
      // reads of it anyway asks through req.hold), so it is never busy.
      if (!req.body_too_large && !share.GrowTo(BodyShare(req.body.size()))) {
        res = handler.Busy();
        admitted = false;
      }
    }
    fault(Stage::kBody);
    req.hold = [&share, &req](int64_t bytes) { return RouteHold(share, req, bytes); };
    const Request& r = req;
    const auto run = [this, call, &r] {
      fault(Stage::kHandler);
      return call->Run(r);
    };
    if (admitted && plan.work == Work::kShort && r.body.size() <= kInlineBodyBytes) {
      // A small score takes microseconds: cheaper here than a hop to a
      // worker and back.
      res = run();
    } else if (admitted) {
      asio::thread_pool& pool = plan.work == Work::kQueued ? *queued_pool : *short_pool;
      // While the route works, a client that goes away cancels it, as a
      // shutdown past its deadline does.
      const WorkInFlight::Entry in_flight = work.Add(progress.watch);
      asio::co_spawn(stream.get_executor(), WatchClient(stream.socket(), progress.watch),
                     [](std::exception_ptr) {});
      res = co_await offload(pool, run);
      StopWatching(stream.socket(), *progress.watch);
    }
  }
  req.hold = nullptr;  // the share it grows ends with this request
  const auto took = std::chrono::steady_clock::now() - start;

  // A body nobody read: discard a small one, else close.
  if (body_pending && keep_alive) {
    const auto expect = req.Header("Expect");
    if (req.content_length > kDiscardLimit || expect) {
      keep_alive = false;
    } else if (!co_await DiscardBody(stream, buffer, parser)) {
      keep_alive = false;
    }
  }
  if (conns.closing() || res.close) keep_alive = false;

  std::optional<bool> connection_field;
  if (!keep_alive && (version >= 11 || parser.keep_alive())) connection_field = false;
  if (keep_alive && version < 11) connection_field = true;
  fault(Stage::kWrite);
  const std::string head = SerializeHead(res, version, connection_field, req.method == "HEAD");
  handler.LogRequest(req, res.status, took, {}, req.method == "HEAD" ? 0 : static_cast<int64_t>(res.body.size()));
  progress.logged = true;
  // The body is not needed any more while the answer goes out.
  std::string().swap(req.body);
  progress.written = true;
  ec = co_await WriteAnswer(stream, head, req.method == "HEAD" ? std::string_view() : std::string_view(res.body),
                            options.pace);
  res = Response();
  co_return !ec && keep_alive;
}

asio::awaitable<void> HttpServer::Impl::writeRefusal(beast::tcp_stream& stream, Progress& progress,
                                                     const Response& refusal, unsigned version) {
  progress.written = true;
  co_await WriteRaw(stream, Serialize(refusal, version, false, false), options.pace);
}

asio::awaitable<void> HttpServer::Impl::writeRaw(beast::tcp_stream& stream, Progress& progress,
                                                 std::string_view answer) {
  progress.written = true;
  co_await WriteRaw(stream, answer, options.pace);
}

asio::awaitable<void> HttpServer::Impl::refuse(beast::tcp_stream& stream, Progress& progress, const Request& req,
                                               std::chrono::steady_clock::time_point start,
                                               const Response& refusal, unsigned version) {
  handler.LogRequest(req, refusal.status, std::chrono::steady_clock::now() - start, {},
                     static_cast<int64_t>(refusal.body.size()));
  progress.logged = true;
  co_await writeRefusal(stream, progress, refusal, version);
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  impl_->handler.WatchGauges(nullptr);
  impl_->trimmer->Stop();
  impl_->ioc.stop();
  for (std::thread& t : impl_->io_threads) {
    if (t.joinable()) t.join();
  }
  // Route work still running holds handlers that resume on the I/O
  // context: let it finish before the context goes.
  if (impl_->queued_pool) impl_->queued_pool->join();
  if (impl_->short_pool) impl_->short_pool->join();
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& addr,
                                                              std::unique_ptr<const Handler> handler,
                                                              ListenOptions options) {
  int64_t budget = options.memory_budget;
  if (budget <= 0) {
    base::Result<int64_t> b = DefaultMemoryBudget();
    if (!b.ok()) return b.error();
    budget = *b;
  }
  auto impl = std::make_unique<Impl>(std::move(handler), std::move(options));
  impl->budget = std::make_unique<MemoryBudget>(budget);
  impl->trimmer.emplace(impl->ioc);
  impl->budget->SetReleaseHook([t = &*impl->trimmer](int64_t bytes) { t->Released(bytes); });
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
  // The scrape reads the budget and the connections while the server lives.
  impl->handler.WatchGauges([s = impl.get()] {
    return Gauges{s->budget->in_use(), s->budget->limit(), static_cast<int64_t>(s->conns.size())};
  });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::string HttpServer::Address() const {
  error_code ec;
  const tcp::endpoint ep = impl_->acceptor.local_endpoint(ec);
  const std::string host = ep.address().to_string();
  if (ep.address().is_v6()) return "[" + host + "]:" + std::to_string(ep.port());
  return host + ":" + std::to_string(ep.port());
}

MemoryBudget& HttpServer::Budget() { return *impl_->budget; }

uint16_t HttpServer::Port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

base::Error HttpServer::Serve() {
  Impl& s = *impl_;
  const unsigned hw = std::max(2u, std::thread::hardware_concurrency());
  s.queued_pool.emplace(kQueuedWorkers);
  s.short_pool.emplace(hw);
  asio::co_spawn(s.acceptor.get_executor(), s.acceptLoop(), asio::detached);
  for (unsigned i = 0; i < hw; ++i) {
    s.io_threads.emplace_back([&s] { s.runIo(); });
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
  // Work still going at the deadline is called off, so that the workers
  // (which the server's end waits for) end soon after it.
  s.work.CancelAll();
  s.ioc.stop();
  std::lock_guard<std::mutex> lock(s.mu);
  s.shutdown_done = true;
  s.cv.notify_all();
}

}  // namespace http
