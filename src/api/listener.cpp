#include "api/listener.h"

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>.
#include <utility>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>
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

#include "api/budget.h"
#include "api/conn_tracker.h"
#include "api/respond.h"
#include "api/wire_parser.h"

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
// The first piece of a body's storage; it doubles as the body arrives.
constexpr size_t kFirstBodyPiece = size_t{64} << 10;
// A declared body's storage reserves this many times what has arrived
// (address space; memory follows the bytes written), and reads take at
// least kMinRead.
constexpr size_t kGrowth = 8;
constexpr size_t kMinRead = size_t{16} << 10;
// What one read of a chunked body asks for.
constexpr size_t kChunkedRead = size_t{256} << 10;
// What a keep-alive connection's first read after an idle wait may take.
constexpr size_t kIdleRead = 65536;
// A computing request's share of the memory budget: this many times its
// body (the body, what the route decodes from it, which is at most twice
// its size, and the answer), plus kShareSlack.
constexpr int64_t kHoldFactor = 4;
constexpr int64_t kShareSlack = 64 << 10;
// After a request that held more than this, freed memory goes back to the
// system once the server has been quiet for kTrimDelay.
constexpr int64_t kTrimAfter = 1 << 20;
constexpr auto kTrimDelay = std::chrono::seconds(1);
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

// The head of a response: status line, the handler's fields sorted by
// name, then Connection, Date and Content-Length. The body (unless HEAD)
// follows it on the wire as it is.
std::string serializeHead(const Response& r, unsigned version, std::optional<bool> keep_alive) {
  std::vector<std::pair<std::string, std::string>> fields = r.headers;
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  out.reserve(256);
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
  return out;
}

// The whole response as one string, for small ones.
std::string serialize(const Response& r, unsigned version, bool head, std::optional<bool> keep_alive) {
  std::string out = serializeHead(r, version, keep_alive);
  if (!head) out += r.body;
  return out;
}

// What the server writes itself when it cannot parse a request; the
// connection then closes.
#define TINDREL_RAW_ERROR(line) \
  "HTTP/1.1 " line "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" line
constexpr std::string_view kBadRequest = TINDREL_RAW_ERROR("400 Bad Request");
constexpr std::string_view kHeadTooLarge = TINDREL_RAW_ERROR("431 Request Header Fields Too Large");
#undef TINDREL_RAW_ERROR
constexpr std::string_view kUnsupportedCoding =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "Unsupported transfer encoding";

// How a request's body is framed (RFC 9112, section 6), when it cannot be
// trusted: the answer that refuses it, or "" when the framing is sound.
// Transfer-Encoding is only honoured as exactly "chunked" on HTTP/1.1
// without Content-Length: any other coding the server does not implement
// (501); chunked applied twice or not last, or beside Content-Length, or on
// HTTP/1.0, leaves the body's end in doubt (400). Either way the connection
// closes, so that the body is never read as a next request.
std::string_view framingRefusal(const HeaderList& headers, unsigned version) {
  bool has_te = false, has_length = false;
  std::vector<std::string_view> codings;
  for (const auto& [name, value] : headers) {
    if (EqualFold(name, "Content-Length")) has_length = true;
    if (!EqualFold(name, "Transfer-Encoding")) continue;
    has_te = true;
    std::string_view rest = value;
    while (!rest.empty() || codings.empty()) {
      const size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) codings.push_back(item);
      if (comma == std::string_view::npos) break;
    }
  }
  if (!has_te) return {};
  if (version < 11 || has_length) return kBadRequest;
  const auto chunked = [](std::string_view c) { return EqualFold(c, "chunked"); };
  const auto count = std::count_if(codings.begin(), codings.end(), chunked);
  if (count > 1 || (count == 1 && !chunked(codings.back()))) return kBadRequest;
  if (codings.size() != 1 || count != 1) return kUnsupportedCoding;
  return {};
}

// A computing request's share for a body of `declared` bytes (counted up
// to one past the limit).
int64_t declaredShare(uint64_t declared) {
  return kHoldFactor * static_cast<int64_t>(std::min<uint64_t>(declared, kMaxBodyBytes + 1)) + kShareSlack;
}

// The answer to a request that failed inside the server.
Response internalError() { return writeErr(ApiError::kInternal, "internal error"); }

// Hands the buffered bytes of a chunked (or discarded) body to the parser.
// Returns true when it wants more bytes from the socket, false when it is
// done or failed (`ec` says which).
bool feedBuffered(WireParser& parser, beast::flat_buffer& buffer, error_code& ec) {
  while (buffer.size() > 0) {
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) {
      ec = {};
      return true;
    }
    if (ec || parser.is_done()) return false;
    if (used == 0) return true;
  }
  return true;
}

enum class BodyRead {
  kComplete,          // every byte the head announced was read (or the limit was passed)
  kCut,               // the transfer broke off or was malformed: req.body_error says how
  kTrailersTooLarge,  // a chunked body's trailer section ran past the head limit
  kBusy,              // the memory budget had no room for the body
};

// Reads the body the head announced into req.body, at most
// kMaxBodyBytes + 1 bytes (one more marks body_too_large, and the body is
// cut to the limit). Memory grows with the bytes that arrive, never with
// the length a client declares; `share` grows ahead of it (by the whole
// declared length at once, or read by read for a chunked body) and the
// read stops with kBusy, before the bytes it was for, when it cannot.
asio::awaitable<BodyRead> readBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, WireParser& parser,
                                   Request& req, BudgetShare& share) {
  const size_t cap = static_cast<size_t>(kMaxBodyBytes) + 1;
  std::string& body = req.body;
  error_code ec;
  BodyRead result = BodyRead::kComplete;
  if (!parser.chunked() && parser.content_length()) {
    // A declared length: straight from the socket into the body, after
    // whatever the head's read buffered. The parser sees none of it.
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(*parser.content_length(), cap));
    if (!share.GrowTo(declaredShare(want))) co_return BodyRead::kBusy;
    const size_t buffered = std::min(buffer.size(), want);
    body.reserve(std::min(want, std::max(buffered, kFirstBodyPiece)) + kBodySpareBytes);
    body.assign(static_cast<const char*>(buffer.data().data()), buffered);
    buffer.consume(buffered);
    // Read straight from the socket while it has bytes, and wait only when
    // it has none, without a composed operation per piece. The string's
    // capacity grows eightfold as it fills (address space only: untouched
    // pages take no memory), and its size only by what the socket holds
    // for each read, so that memory follows the bytes received and a large
    // body is neither cleared nor copied more than about once.
    tcp::socket& socket = stream.socket();
    size_t filled = body.size();
    while (filled < want) {
      if (body.capacity() < filled + 1 + kBodySpareBytes) {
        body.reserve(std::min(want, kGrowth * filled) + kBodySpareBytes);
      }
      error_code ignored;
      const size_t queued = socket.available(ignored);
      const size_t room = std::min(body.capacity() - kBodySpareBytes, want) - filled;
      body.resize(filled + std::min(room, std::max(queued, kMinRead)));
      const size_t n = socket.read_some(asio::buffer(body.data() + filled, body.size() - filled), ec);
      filled += n;
      body.resize(filled);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) break;
    }
    if (ec) {
      result = BodyRead::kCut;
      req.body_error = ec == asio::error::eof ? "unexpected EOF" : "read: " + ec.message();
    }
  } else {
    parser.SetBodySink(&body, cap);
    body.reserve(kFirstBodyPiece);
    parser.eager(true);
    while (!parser.is_done()) {
      if (!feedBuffered(parser, buffer, ec)) break;
      // A chunk line or the trailer section is held whole in the buffer,
      // which the head limit bounds.
      const size_t want = std::min(kChunkedRead, kHeaderLimit - std::min(kHeaderLimit, buffer.size()));
      if (want == 0) {
        result = BodyRead::kTrailersTooLarge;
        break;
      }
      if (!share.GrowTo(kHoldFactor * static_cast<int64_t>(body.size() + want) + kShareSlack)) {
        co_return BodyRead::kBusy;
      }
      const size_t n =
          co_await stream.async_read_some(buffer.prepare(want), asio::redirect_error(asio::use_awaitable, ec));
      buffer.commit(n);
      if (ec) break;
    }
    if (ec && !parser.over_limit()) {
      result = BodyRead::kCut;
      if (ec == asio::error::eof) req.body_error = "unexpected EOF";
      else if (ec.category() == http::make_error_code(http::error::bad_chunk).category()) req.body_error = "malformed chunked encoding";
      else req.body_error = "read: " + ec.message();
    }
    if (body.capacity() < body.size() + kBodySpareBytes) body.reserve(body.size() + kBodySpareBytes);
  }
  // One byte past the limit: cut to the limit; the route refuses it.
  const bool over = body.size() > static_cast<size_t>(kMaxBodyBytes) || parser.over_limit();
  if (body.size() > static_cast<size_t>(kMaxBodyBytes)) body.resize(static_cast<size_t>(kMaxBodyBytes));
  req.body_too_large = over || result != BodyRead::kComplete;
  co_return result;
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
  Impl(RootHandler h, ListenOptions o) : handler(h), options(std::move(o)), acceptor(asio::make_strand(ioc)) {}

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(tcp::socket socket);
  // How far one request has come, for the answer to a fault.
  struct Progress {
    bool head_done = false;  // the head was parsed
    bool logged = false;     // its request record was written
    bool written = false;    // some byte of an answer has gone out
    bool* idle = nullptr;    // the connection's idle mark, cleared once a head is in
  };
  // Reads and answers one request; false when the connection is to close.
  asio::awaitable<bool> serveOne(beast::tcp_stream& stream, beast::flat_buffer& buffer, Request& req,
                                 Progress& progress);
  // Writes a route-style refusal and marks the connection to close.
  asio::awaitable<void> writeRefusal(beast::tcp_stream& stream, Progress& progress, const Response& refusal,
                                     unsigned version);
  void fault(Stage stage) const {
    if (options.fault) options.fault(stage);
  }
  // After a large request: once a second has passed with no other large
  // request and none holding budget, hands freed memory back to the
  // system, so that a burst does not leave the process at its peak. (At
  // once after each request it would make the next one fault every page
  // in again: 20-50 ms on a 22 MB body.)
  void trimWhenQuiet();
  std::atomic<uint64_t> large_requests{0};
  // Runs the I/O context on this thread until it stops; an exception that
  // escapes a handler anyway is logged and the thread goes on.
  void runIo();

  // Declared before the I/O context, so that they outlive it: destroying
  // the context destroys the coroutines of connections still open, and
  // those deregister themselves.
  RootHandler handler;
  ListenOptions options;
  std::unique_ptr<MemoryBudget> budget;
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

void HttpServer::Impl::trimWhenQuiet() {
  const uint64_t mark = ++large_requests;
  auto timer = std::make_shared<asio::steady_timer>(ioc, kTrimDelay);
  timer->async_wait([this, mark, timer](error_code ec) {
    if (!ec && large_requests == mark && budget->in_use() == 0) malloc_trim(0);
  });
}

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
          out = status == 431 ? std::string(kHeadTooLarge)
                              : serialize(internalError(), 11, req.method == "HEAD", false);
        } catch (...) {
          out.clear();
        }
        if (!out.empty()) {
          error_code ignored;
          co_await asio::async_write(stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ignored));
        }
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

  // The head: read until its blank line, counting its bytes as they came,
  // whatever its lines look like.
  stream.expires_after(kHeaderTimeout);
  size_t searched = 0;
  for (;;) {
    const auto* data = static_cast<const char*>(buffer.data().data());
    const std::string_view text(data, buffer.size());
    const size_t head_bytes = WireParser::HeadEnd(text, searched);
    searched = text.size() < 3 ? 0 : text.size() - 3;
    if (head_bytes != std::string_view::npos) {
      if (head_bytes > kHeaderLimit) break;
      const char* end = data + head_bytes;
      // Room for every field at once: the head's memory then stays near
      // its size on the wire.
      req.headers.Reserve(head_bytes, static_cast<size_t>(std::count(data, end, '\n')));
      const size_t used = parser.put(asio::buffer(data, head_bytes), ec);
      buffer.consume(used);
      break;
    }
    if (buffer.size() >= kHeaderLimit) break;
    const size_t want = std::min(kIdleRead, kHeaderLimit + 1 - buffer.size());
    // A large head counts against the budget (its buffer may double).
    if (buffer.size() + want > kIdleRead && !head_share.GrowTo(2 * static_cast<int64_t>(buffer.size() + want))) {
      stream.expires_never();
      co_await writeRefusal(stream, progress, busy(), 11);
      co_return false;
    }
    const size_t n = co_await stream.async_read_some(buffer.prepare(want), asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec) break;
  }
  stream.expires_never();
  if (!parser.is_header_done()) {
    // Over the limit, malformed, timed out or closed.
    std::string_view reply;
    if (!ec) reply = kHeadTooLarge;
    else if (ec != beast::error::timeout && ec != asio::error::eof && ec != asio::error::operation_aborted &&
             ec != asio::error::connection_reset && ec != asio::error::bad_descriptor) reply = kBadRequest;
    if (!reply.empty()) {
      progress.written = true;
      error_code ignored;
      co_await asio::async_write(stream, asio::buffer(reply.data(), reply.size()),
                                 asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return false;
  }
  progress.head_done = true;
  *progress.idle = false;
  req.headers.ShrinkToFit();
  // A large head's buffer is not kept for the rest of the connection.
  if (buffer.capacity() > 2 * kIdleRead) buffer.shrink_to_fit();
  head_share.Release();

  const unsigned version = parser.http_version();
  bool keep_alive = parser.keep_alive();
  if (parser.chunked()) {
    req.content_length = -1;
  } else if (parser.content_length()) {
    req.content_length = static_cast<int64_t>(std::min<std::uint64_t>(*parser.content_length(), INT64_MAX));
  }
  if (const std::string_view refusal = framingRefusal(req.headers, version); !refusal.empty()) {
    progress.written = true;
    error_code ignored;
    co_await asio::async_write(stream, asio::buffer(refusal.data(), refusal.size()),
                               asio::redirect_error(asio::use_awaitable, ignored));
    co_return false;
  }
  if (!splitTarget(parser.target(), req)) {
    progress.written = true;
    error_code ignored;
    co_await asio::async_write(stream, asio::buffer(kBadRequest.data(), kBadRequest.size()),
                               asio::redirect_error(asio::use_awaitable, ignored));
    co_return false;
  }
  fault(Stage::kHead);

  const auto start = std::chrono::steady_clock::now();
  const Plan plan = handler.Begin(req);
  Response res;
  bool body_pending = !parser.is_done();
  if (plan.answered) {
    res = plan.answer;
  } else {
    if (body_pending) {
      // A declared body is admitted from the head, before a 100 Continue
      // invites it.
      const bool admitted = parser.chunked() || !parser.content_length() ||
                            share.GrowTo(declaredShare(*parser.content_length()));
      const auto expect = req.Header("Expect");
      if (admitted && expect && version >= 11 && EqualFold(*expect, "100-continue")) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(kContinue), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
      }
      const BodyRead got = co_await readBody(stream, buffer, parser, req, share);
      if (got == BodyRead::kBusy) {
        // Refused before the bytes it had no room for; the rest of the
        // body is not read, so the connection closes.
        const Response refusal = busy();
        handler.LogRequest(req, refusal.status, std::chrono::steady_clock::now() - start);
        progress.logged = true;
        co_await writeRefusal(stream, progress, refusal, version);
        co_return false;
      }
      if (got == BodyRead::kTrailersTooLarge) {
        handler.LogRequest(req, 431, std::chrono::steady_clock::now() - start);
        progress.logged = true;
        progress.written = true;
        error_code ignored;
        co_await asio::async_write(stream, asio::buffer(kHeadTooLarge.data(), kHeadTooLarge.size()),
                                   asio::redirect_error(asio::use_awaitable, ignored));
        co_return false;
      }
      // The connection is in step again only after a whole body.
      body_pending = req.body_too_large;
      if (req.body_too_large) keep_alive = false;
    }
    fault(Stage::kBody);
    // What a route builds past three times the body asks for more.
    req.hold = [&share, &req](int64_t bytes) {
      return share.GrowTo(static_cast<int64_t>(req.body.capacity()) + bytes + kShareSlack);
    };
    const Request& r = req;
    const auto run = [this, &plan, &r] {
      fault(Stage::kHandler);
      return handler.Run(plan, r);
    };
    if (plan.work == Work::kScore && r.body.size() <= kInlineScoreBytes) {
      // A small score takes microseconds: cheaper here than a hop to a
      // worker and back.
      res = run();
    } else {
      asio::thread_pool& pool = plan.work == Work::kEmbed ? *embed_pool : *score_pool;
      res = co_await offload(pool, run);
    }
  }
  req.hold = nullptr;  // the share it grows ends with this request
  const auto took = std::chrono::steady_clock::now() - start;

  // A body nobody read: discard a small declared one, else close.
  if (body_pending && keep_alive) {
    const auto expect = req.Header("Expect");
    if (req.content_length < 0 || req.content_length > kDiscardLimit || expect) {
      keep_alive = false;
    } else {
      parser.SetBodySink(nullptr, 0);
      parser.eager(true);
      stream.expires_after(kHeaderTimeout);
      while (!parser.is_done() && !ec) {
        if (!feedBuffered(parser, buffer, ec)) break;
        const size_t n =
            co_await stream.async_read_some(buffer.prepare(kIdleRead), asio::redirect_error(asio::use_awaitable, ec));
        buffer.commit(n);
      }
      stream.expires_never();
      if (ec) keep_alive = false;
    }
  }
  if (conns.closing()) keep_alive = false;

  std::optional<bool> connection_field;
  if (!keep_alive && (version >= 11 || parser.keep_alive())) connection_field = false;
  if (keep_alive && version < 11) connection_field = true;
  fault(Stage::kWrite);
  const std::string head = serializeHead(res, version, connection_field);
  handler.LogRequest(req, res.status, took);
  progress.logged = true;
  // The body is not needed any more while the answer goes out.
  std::string().swap(req.body);
  progress.written = true;
  const std::array<asio::const_buffer, 2> out = {
      asio::buffer(head), req.method == "HEAD" ? asio::const_buffer() : asio::buffer(res.body)};
  co_await asio::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
  res = Response();
  const bool large = share.held() > kTrimAfter;
  share.Release();
  if (large) trimWhenQuiet();
  co_return !ec && keep_alive;
}

asio::awaitable<void> HttpServer::Impl::writeRefusal(beast::tcp_stream& stream, Progress& progress,
                                                     const Response& refusal, unsigned version) {
  progress.written = true;
  const std::string out = serialize(refusal, version, false, false);
  error_code ignored;
  co_await asio::async_write(stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ignored));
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

base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& addr, RootHandler handler,
                                                              ListenOptions options) {
  int64_t budget = options.memory_budget;
  if (budget <= 0) {
    base::Result<int64_t> b = DefaultMemoryBudget();
    if (!b.ok()) return b.error();
    budget = *b;
  }
  auto impl = std::make_unique<Impl>(handler, std::move(options));
  impl->budget = std::make_unique<MemoryBudget>(budget);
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
  s.embed_pool.emplace(kEmbedWorkers);
  s.score_pool.emplace(hw);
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
  s.ioc.stop();
  std::lock_guard<std::mutex> lock(s.mu);
  s.shutdown_done = true;
  s.cv.notify_all();
}

}  // namespace api
