#include "http/intake.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include "http/admission.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The first piece of a body's storage; it doubles as the body arrives.
constexpr size_t kFirstBodyPiece = size_t{64} << 10;
// A declared body's storage reserves this many times what has arrived
// (address space; memory follows the bytes written).
constexpr size_t kGrowth = 8;
// The most one read of a chunked body takes.
constexpr size_t kChunkedRead = size_t{256} << 10;

// What is wrong with a chunked body whose parse failed at `rest` (the
// parser takes a chunk's line whole or not at all, so `rest` starts at the
// line it refused; after a chunk, with the CRLF that ends its data), in the
// standard reader's words.
std::string chunkError(std::string_view rest, bool after_chunk) {
  if (after_chunk) {
    if (!rest.starts_with("\r\n")) return "malformed chunked encoding";
    rest.remove_prefix(2);
  }
  size_t digits = 0;
  while (digits < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
  if (digits > 16) return "http chunk length too large";
  if (digits == 0 || (digits < rest.size() && std::string_view(";\r \t").find(rest[digits]) == std::string_view::npos)) {
    return "invalid byte in chunk length";
  }
  return "malformed chunked encoding";
}

// Hands the buffered bytes of a chunked (or discarded) body to the parser.
// Returns true when it wants more bytes from the socket, false when it is
// done or failed (`ec` says which).
bool feedBuffered(WireParser& parser, beast::flat_buffer& buffer, error_code& ec) {
  while (buffer.size() > 0) {
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      return true;
    }
    if (ec || parser.is_done()) return false;
    if (used == 0) return true;
  }
  return true;
}

// Where the head's first line ends, or npos.
size_t firstLineEnd(std::string_view head) { return head.find("\r\n"); }

// Checks and evens out a whole head in place before the grammar sees it
// (same length, so nothing moves):
//   - a request line's version "HTTP/1.n" with n past 1 is read as 1.1;
//     another major version is kVersion;
//   - each folded line (CRLF then SP or HTAB, after the first field) is
//     joined to the line before by spaces, so that a folded field is bounded
//     by the head's limit alone.
HeadRead evenOut(char* head, size_t n) {
  const std::string_view text(head, n);
  const size_t line_end = firstLineEnd(text);
  if (line_end == std::string_view::npos) return HeadRead::kBad;
  // "HTTP/x.y" at the end of the request line.
  if (line_end >= 9 && text.substr(line_end - 9, 6) == " HTTP/") {
    char* v = head + line_end - 3;  // "x.y"
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (digit(v[0]) && v[1] == '.' && digit(v[2])) {
      if (v[0] != '1') return HeadRead::kVersion;
      if (v[2] > '1') v[2] = '1';
    }
  }
  // The first field line itself may not be folded onto the request line.
  for (size_t i = line_end + 2; i + 2 < n; ++i) {
    if (head[i] == '\r' && head[i + 1] == '\n' && (head[i + 2] == ' ' || head[i + 2] == '\t')) {
      head[i] = ' ';
      head[i + 1] = ' ';
    }
  }
  return HeadRead::kDone;
}

// Waits until `socket` has bytes to read (or its end, or an error) and sets
// `queued` to how many it holds; asio::error::timed_out once `until` has
// passed first. The connection's strand runs both the wait and the timer.
asio::awaitable<error_code> waitReadable(tcp::socket& socket, std::chrono::steady_clock::time_point until,
                                         size_t& queued) {
  error_code ec;
  queued = socket.available(ec);
  if (ec || queued > 0) co_return ec;
  struct Watch {
    bool done = false;
    bool fired = false;
  };
  auto watch = std::make_shared<Watch>();
  asio::steady_timer timer(socket.get_executor(), until);
  timer.async_wait([watch, &socket](error_code timer_ec) {
    // After the wait ended, the socket may be gone: look at nothing.
    if (timer_ec || watch->done) return;
    watch->fired = true;
    error_code ignored;
    socket.cancel(ignored);
  });
  co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  watch->done = true;
  timer.cancel();
  if (watch->fired) co_return asio::error::timed_out;
  if (ec) co_return ec;
  queued = socket.available(ec);
  co_return ec;
}

}  // namespace

asio::awaitable<HeadRead> ReadHead(beast::tcp_stream& stream, beast::flat_buffer& buffer, WireParser& parser,
                                   Request& req, BudgetShare& share) {
  error_code ec;
  stream.expires_after(kHeaderTimeout);
  size_t searched = 0;
  for (;;) {
    // The buffer's bytes are this connection's own to even out.
    auto* data = const_cast<char*>(static_cast<const char*>(buffer.data().data()));
    const std::string_view text(data, buffer.size());
    const size_t head_bytes = WireParser::HeadEnd(text, searched);
    // A bare LF anywhere before the end of the head: no CRLF CRLF will
    // come to end it.
    for (size_t i = searched; i < std::min(text.size(), head_bytes); ++i) {
      if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
        stream.expires_never();
        co_return HeadRead::kBad;
      }
    }
    searched = text.size() < 3 ? 0 : text.size() - 3;
    if (head_bytes != std::string_view::npos) {
      if (head_bytes > kHeaderLimit) break;
      if (const HeadRead even = evenOut(data, head_bytes); even != HeadRead::kDone) {
        stream.expires_never();
        co_return even;
      }
      const char* end = data + head_bytes;
      const auto lines = static_cast<size_t>(std::count(static_cast<const char*>(data), end, '\n'));
      if (!AdmitHeadParse(share, buffer.size(), head_bytes, lines)) {
        stream.expires_never();
        co_return HeadRead::kBusy;
      }
      // Room for every field at once: the head's memory then stays near
      // its size on the wire.
      req.headers.Reserve(head_bytes, lines);
      const size_t used = parser.put(asio::buffer(data, head_bytes), ec);
      buffer.consume(used);
      break;
    }
    if (buffer.size() >= kHeaderLimit) break;
    const size_t want = std::min(kIdleRead, kHeaderLimit + 1 - buffer.size());
    if (!AdmitHeadRead(share, buffer.size(), want)) {
      stream.expires_never();
      co_return HeadRead::kBusy;
    }
    const size_t n = co_await stream.async_read_some(buffer.prepare(want), asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec) break;
  }
  stream.expires_never();
  if (!parser.is_header_done()) {
    // Over the limit, malformed, timed out or closed.
    if (!ec) co_return HeadRead::kTooLarge;
    if (ec != beast::error::timeout && ec != asio::error::eof && ec != asio::error::operation_aborted &&
        ec != asio::error::connection_reset && ec != asio::error::bad_descriptor) {
      co_return HeadRead::kBad;
    }
    co_return HeadRead::kGone;
  }
  req.headers.ShrinkToFit();
  // A large head's buffer is not kept for the rest of the connection.
  if (buffer.capacity() > 2 * kIdleRead) buffer.shrink_to_fit();
  HoldParsedHead(share, req, buffer.size());
  co_return HeadRead::kDone;
}

asio::awaitable<BodyRead> ReadBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, WireParser& parser,
                                   Request& req, BudgetShare& share, const Pace& pace, int64_t max_body) {
  const size_t cap = static_cast<size_t>(kMaxBodyBytes) + 1;
  std::string& body = req.body;
  tcp::socket& socket = stream.socket();
  const auto start = std::chrono::steady_clock::now();
  error_code ec;
  BodyRead result = BodyRead::kComplete;
  if (!parser.chunked() && parser.content_length()) {
    // A declared length: straight from the socket into the body, after
    // whatever the head's read buffered. The parser sees none of it.
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(*parser.content_length(), cap));
    const size_t buffered = std::min(buffer.size(), want);
    if (!AdmitBodyBytes(share, buffered)) co_return BodyRead::kBusy;
    body.reserve(std::min(want, std::max(buffered, kFirstBodyPiece)) + kBodySpareBytes);
    body.assign(static_cast<const char*>(buffer.data().data()), buffered);
    buffer.consume(buffered);
    // Read what the socket holds, and wait only when it holds nothing,
    // without a composed operation per piece. The string's capacity grows
    // eightfold as it fills (address space only: untouched pages take no
    // memory), and its size only by what the socket holds for each read,
    // so that memory and the share follow the bytes received and a large
    // body is neither cleared nor copied more than about once.
    size_t filled = body.size();
    while (filled < want) {
      size_t queued = 0;
      ec = co_await waitReadable(socket, pace.WaitUntil(start, static_cast<int64_t>(filled)), queued);
      if (ec) break;
      // Nothing queued on a readable socket: the read reports its end.
      const size_t take = std::min(want - filled, std::max<size_t>(queued, 1));
      // A read that only finds the end needs no room.
      if (queued > 0 && !AdmitBodyBytes(share, filled + take)) co_return BodyRead::kBusy;
      if (body.capacity() < filled + take + kBodySpareBytes) {
        body.reserve(std::min(want, std::max(kGrowth * filled, filled + take)) + kBodySpareBytes);
      }
      body.resize(filled + take);
      const size_t n = socket.read_some(asio::buffer(body.data() + filled, take), ec);
      filled += n;
      body.resize(filled);
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
      if (ec) break;
    }
  } else {
    parser.SetBodySink(&body, cap);
    body.reserve(kFirstBodyPiece);
    parser.eager(true);
    while (!parser.is_done()) {
      if (!feedBuffered(parser, buffer, ec)) break;
      if (static_cast<int64_t>(body.size()) > max_body) co_return BodyRead::kTooLarge;
      // A chunk line or the trailer section is held whole in the buffer,
      // which the head limit bounds.
      const size_t room = std::min(kChunkedRead, kHeaderLimit - std::min(kHeaderLimit, buffer.size()));
      if (room == 0) {
        result = BodyRead::kTrailersTooLarge;
        break;
      }
      size_t queued = 0;
      ec = co_await waitReadable(socket, pace.WaitUntil(start, static_cast<int64_t>(body.size())), queued);
      if (ec) break;
      const size_t take = std::min(room, std::max<size_t>(queued, 1));
      if (queued > 0 && !AdmitBodyBytes(share, body.size() + buffer.size() + take)) co_return BodyRead::kBusy;
      const size_t n = socket.read_some(buffer.prepare(take), ec);
      buffer.commit(n);
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
      if (ec) break;
    }
    if (ec && !parser.over_limit() && ec != asio::error::timed_out) {
      if (ec == asio::error::eof) req.body_error = "unexpected EOF";
      else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category()) {
        req.body_error = chunkError(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()),
                                    parser.chunks_seen() > 0);
      } else req.body_error = "read: " + ec.message();
    }
    if (body.capacity() < body.size() + kBodySpareBytes) body.reserve(body.size() + kBodySpareBytes);
    // The chunked reads' buffer is not kept past the body, so that it is
    // freed with the rest of the request's memory.
    if (buffer.capacity() > 2 * kIdleRead) buffer.shrink_to_fit();
  }
  if (ec == asio::error::timed_out) {
    req.body_error = "body timed out";
  } else if (ec && req.body_error.empty() && !parser.over_limit()) {
    req.body_error = ec == asio::error::eof ? "unexpected EOF" : "read: " + ec.message();
  }
  if (!req.body_error.empty()) result = BodyRead::kCut;
  // One byte past the limit: cut to the limit; the route refuses it.
  const bool over = body.size() > static_cast<size_t>(kMaxBodyBytes) || parser.over_limit();
  if (body.size() > static_cast<size_t>(kMaxBodyBytes)) body.resize(static_cast<size_t>(kMaxBodyBytes));
  req.body_too_large = over || result != BodyRead::kComplete;
  co_return result;
}

asio::awaitable<bool> DiscardBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, WireParser& parser) {
  error_code ec;
  parser.SetBodySink(nullptr, 0);
  parser.eager(true);
  stream.expires_after(kHeaderTimeout);
  while (!parser.is_done() && !ec) {
    if (!feedBuffered(parser, buffer, ec)) break;
    // A chunked body declares no length: it is read only this far.
    if (parser.body_seen() > static_cast<uint64_t>(kDiscardLimit)) break;
    const size_t n =
        co_await stream.async_read_some(buffer.prepare(kIdleRead), asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(n);
  }
  stream.expires_never();
  co_return !ec && parser.is_done();
}

}  // namespace http
